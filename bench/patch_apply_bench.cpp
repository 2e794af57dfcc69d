// patch_apply_bench REFERENCE PATCH SIZE OUTPUT: applies PATCH (one zstd
// patch-from frame) to the launcher REFERENCE into OUTPUT (SIZE bytes) as an
// update does, fed in the HTTP client's chunks, through PatchFileSink
// (decode into the mapped file, hash as it is made, mode, flush), and then
// hashes OUTPUT once with file_sha256_hex, the way a launcher is hashed
// without a digest record. Prints the CPU time (user and system) of each
// and their ratio, the wall time, and the peak anonymous memory, so the
// apply is measured against the hash in one run on the same machine.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "core/mapped_file.hpp"
#include "formats/file_digest.hpp"
#include "worker/patch_file_sink.hpp"

namespace {

struct Cpu {
  double user = 0;
  double sys = 0;
  [[nodiscard]] double total() const { return user + sys; }
};

Cpu cpu_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

Cpu since(const Cpu& start) {
  const Cpu now = cpu_now();
  return {now.user - start.user, now.sys - start.sys};
}

long peak_anonymous_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  long rss_anon = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) {
      rss_anon = std::stol(line.substr(8));
    }
  }
  return rss_anon;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s REFERENCE PATCH SIZE OUTPUT\n", argv[0]);
    return 2;
  }
  const std::optional<std::uint64_t> size = lv::parse_decimal(argv[3]);
  if (!size) {
    std::fprintf(stderr, "%s: SIZE is a whole number of bytes\n", argv[0]);
    return 2;
  }
  lv::Result<lv::MappedFile> reference = lv::MappedFile::map_for_reading(argv[1]);
  lv::Result<lv::MappedFile> patch = lv::MappedFile::map_for_reading(argv[2]);
  if (!reference || !patch) {
    std::fprintf(stderr, "%s: cannot map %s\n", argv[0], !reference ? argv[1] : argv[2]);
    return 1;
  }
  // The patch comes in from the network as the client hands it over.
  constexpr std::size_t CHUNK = 16 * 1024;
  const std::span<const char> patch_bytes = patch->bytes();
  (void)::unlink(argv[4]);

  const auto wall_start = std::chrono::steady_clock::now();
  const Cpu apply_start = cpu_now();
  lv::PatchFileSink sink(argv[4], std::string(argv[4]) + ".patch", *reference, *size, nullptr);
  lv::ResponseHead head;
  head.status = 200;
  lv::Result<void> ok = sink.open(head);
  for (std::size_t at = 0; ok && at < patch_bytes.size(); at += CHUNK) {
    const std::size_t n = std::min(CHUNK, patch_bytes.size() - at);
    ok = sink.write(std::string_view(patch_bytes.data() + at, n));
  }
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", argv[0], ok.error().message.c_str());
    return 1;
  }
  lv::Result<std::string> digest = sink.finish();
  if (!digest) {
    std::fprintf(stderr, "%s: %s\n", argv[0], digest.error().message.c_str());
    return 1;
  }
  const Cpu apply = since(apply_start);
  const std::chrono::duration<double> apply_wall = std::chrono::steady_clock::now() - wall_start;
  const long anon = peak_anonymous_kib();

  const Cpu hash_start = cpu_now();
  lv::Result<std::string> rehashed = lv::file_sha256_hex(argv[4]);
  const Cpu hash = since(hash_start);
  if (!rehashed || *rehashed != *digest) {
    std::fprintf(stderr, "%s: the file hashes to another digest than the apply's\n", argv[0]);
    return 1;
  }
  std::printf("digest %s\n", digest->c_str());
  std::printf("apply: cpu %.3f s (user %.3f, sys %.3f), wall %.3f s\n", apply.total(), apply.user, apply.sys,
              apply_wall.count());
  std::printf("hash:  cpu %.3f s (user %.3f, sys %.3f)\n", hash.total(), hash.user, hash.sys);
  std::printf("apply / hash cpu %.2f\n", hash.total() > 0 ? apply.total() / hash.total() : 0.0);
  std::printf("anonymous memory %ld KiB\n", anon);
  return 0;
}
