// Download throughput of the worker's client against `curl -o`, both from
// the same local HTTPS server and the same file:
//   download_throughput [MIB]   (default 256)
// Prints MB/s (10^6 bytes per second) for: the transfer alone (HttpClient
// into the temporary file, flushed), the whole download_and_install (also
// the digest read-back, the replacement and the state file), and curl -o.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "formats/file_digest.hpp"
#include "formats/server_layout.hpp"
#include "status/update_status.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_https_server.hpp"
#include "support/test_pki.hpp"
#include "worker/download.hpp"
#include "worker/launcher_file_sink.hpp"
#include "worker/update_worker.hpp"

// Passed to posix_spawn so that curl runs with this process's environment.
extern char** environ;

namespace {

// Elapsed wall time in seconds, as a double, from the monotonic clock.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lv;
  using namespace lv::test;
  // The size is given in MiB; std::stoull throws when the argument is not a number.
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  // Converts MiB to bytes: the default 256 gives 268435456.
  const std::uint64_t size = mib << 20;
  init_worker_globals();
  TempDir work;
  const TestPki pki = make_test_pki(work.path());

  // The served file, on disk; the server reads it chunk by chunk.
  const std::string source = work.path() + "/source.bin";
  {
    // The fixed seed makes every run serve the same bytes.
    std::mt19937_64 rng(42);
    // 1 << 17 words of 8 bytes is 1048576 bytes, so the file is exactly `mib` MiB.
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    FILE* f = std::fopen(source.c_str(), "wb");
    for (std::uint64_t i = 0; i < mib; ++i) {
      for (auto& w : block) {
        w = rng();
      }
      std::fwrite(block.data(), 1, block.size() * sizeof(std::uint64_t), f);
    }
    std::fclose(f);
  }
  // Stays open for the content provider; pread takes an explicit offset, so calls for different
  // offsets never share a file position.
  const int source_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string digest = *file_sha256_hex(source);

  TestHttpsServer server(pki.server_cert, pki.server_key);
  // Giving set_content_provider the total size lets httplib announce it and ask for the body in
  // pieces by offset until all `size` bytes are sent.
  server.routes().Get("/launcher/linux/lv-launcher", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // At most 256 KiB per call; httplib calls the provider again at the
                               // next offset for the rest.
                               std::vector<char> buf(std::min<std::size_t>(length, 256 * 1024));
                               const ssize_t n =
                                   ::pread(source_fd, buf.data(), buf.size(), static_cast<off_t>(offset));
                               // A read error or end of file returns false, which stops the
                               // response early.
                               if (n <= 0) {
                                 return false;
                               }
                               sink.write(buf.data(), static_cast<std::size_t>(n));
                               return true;
                             });
  });
  server.start();
  const ServerConfig config{server.base_url(), pki.ca_pem};
  const std::string url = launcher_download_url(config.base_url);
  // The rate is in decimal MB: 256 MiB is 268.4 MB, so a 2 s transfer prints 134.2 MB/s.
  const double mb = static_cast<double>(size) / 1e6;

  // 1. The transfer alone, as download_and_install makes it.
  {
    HttpClient client(config, HttpLimits{});
    LauncherFileSink sink(work.path() + "/transfer.bin", nullptr);
    const auto start = std::chrono::steady_clock::now();
    const Result<void> got = client.get(url, sink, std::chrono::milliseconds::zero());
    // finish() runs only after a successful get; otherwise an empty success stands in, and the
    // printed result rests on `got`.
    const Result<void> finished = got ? sink.finish() : Result<void>{};
    const double s = seconds_since(start);
    std::printf("transfer (HttpClient to file, flushed): %s %.1f MB/s (%.2f s)\n",
                got && finished ? "ok" : "FAILED", mb / s, s);
    ::unlink((work.path() + "/transfer.bin").c_str());
  }
  // 2. The whole step, one Downloading write per chunk included.
  {
    const std::string dir = work.path() + "/install";
    ::mkdir(dir.c_str(), 0755);
    HttpClient client(config, HttpLimits{});
    const StatusHandle status = make_status_handle();
    std::uint64_t writes = 0;
    // Counts repaints, so the printout shows how many status writes the download made.
    const RepaintHandle repaint([&writes] { ++writes; });
    const auto start = std::chrono::steady_clock::now();
    // The manifest carries the real digest and size of the source, so this run should verify and
    // install it into dir.
    const Result<void> done = download_and_install(client, config.base_url, dir,
                                                   LauncherManifest{"bench", digest, size}, status, repaint);
    const double s = seconds_since(start);
    std::printf(
        "download_and_install (+ digest, replace, state): %s %.1f MB/s (%.2f s, %llu status writes)\n",
        done ? "ok" : done.error().message.c_str(), mb / s, s, static_cast<unsigned long long>(writes));
    ::unlink((dir + "/lv-launcher").c_str());
  }
  // 3. curl -o from the same server.
  {
    const std::string out = work.path() + "/curl.bin";
    // --cacert gives curl the test CA so that it accepts the local server's certificate, and -s
    // silences its progress meter.
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "--http1.1", "--cacert",
                                     pki.ca_file,     "-o", out,         url};
    // posix_spawn wants a null-terminated array of mutable char pointers; these point into `args`,
    // which outlives the call.
    std::vector<char*> cargv;
    for (auto& a : args) {
      cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int st = -1;
    // posix_spawn does not search PATH, so curl is named by full path; the measured time includes
    // starting the process.
    if (::posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) == 0) {
      ::waitpid(pid, &st, 0);
    }
    const double s = seconds_since(start);
    // `st` stays -1 when the spawn fails, so "ok" requires curl to have been started and to have
    // exited with status 0.
    std::printf("curl -o: %s %.1f MB/s (%.2f s)\n", st == 0 ? "ok" : "FAILED", mb / s, s);
    ::unlink(out.c_str());
  }
  ::close(source_fd);
  return 0;
}
