// file_digest_bench FILE: hashes FILE once with file_sha256_hex and prints the
// digest, the wall-clock seconds, the throughput and the peak resident memory,
// for comparison with `openssl dgst -sha256 FILE` on the same file.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "formats/file_digest.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto digest = lv::file_sha256_hex(path);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!digest) {
    std::fprintf(stderr, "%s: %s\n", argv[1], digest.error().message.c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double seconds = elapsed.count();
  const double mb = static_cast<double>(st.st_size) / 1e6;
  std::printf("digest %s\nbytes %lld\nseconds %.3f\nmb_per_s %.1f\npeak_rss_kib %ld\n", digest->c_str(),
              static_cast<long long>(st.st_size), seconds, seconds > 0 ? mb / seconds : 0.0, usage.ru_maxrss);
  return 0;
}
