// Runs one update sequence in a process of its own, the update code without
// a window, so a test can kill it at any system call, a soak can run it by
// the thousand and a benchmark can time it:
//   update_once [--report] [--silent-ms N] INSTALL_DIR BASE_URL CA_FILE [PUBLIC_KEY]
// The CA file is read here, as a build compiles its CA in, so the update
// itself never opens it. PUBLIC_KEY (minisign's base64 line or key file
// text) makes it a build that checks signed manifests.
// --report prints "fetched BYTES requests N resumes N taken_over BYTES
// patched 0|1 patch_bytes BYTES" once the launcher download has ended
// (finished or not), counted by the download code itself: the tests of
// resumed downloads compare these counts with the launcher's size. With
// patched 1 the launcher was made from a patch and the first four are the
// patch's; patch_bytes counts the patch bytes fetched either way.
// --silent-ms N gives a body up after N ms without a byte (HttpLimits::silent,
// 20 s in the program), so a soak meets a silent line and its resume in a
// second rather than twenty.
// Exits 0 once the launcher has started, 3 when the run ended in Failed.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/decimal.hpp"
#include "formats/manifest_signature.hpp"
#include "install/install_paths.hpp"
#include "status/update_status.hpp"
#include "worker/update_sequence.hpp"
#include "worker/update_worker.hpp"

int main(int argc, char** argv) {
  constexpr const char* USAGE =
      "usage: update_once [--report] [--silent-ms N] INSTALL_DIR BASE_URL CA_FILE [PUBLIC_KEY]\n";
  lv::WorkerSettings settings;
  bool report = false;
  while (argc > 1 && std::string_view(argv[1]).starts_with("--")) {
    const std::string_view option(argv[1]);
    if (option == "--report") {
      report = true;
    } else if (option == "--silent-ms" && argc > 2) {
      const std::optional<std::uint64_t> ms = lv::parse_decimal(argv[2]);
      if (!ms || *ms == 0 || *ms > 3'600'000) {
        std::fprintf(stderr, "update_once: --silent-ms takes 1 to 3600000, got %s\n", argv[2]);
        return 2;
      }
      settings.limits.silent = std::chrono::milliseconds(*ms);
      --argc;
      ++argv;
    } else {
      std::fputs(USAGE, stderr);
      return 2;
    }
    --argc;
    ++argv;
  }
  if (argc != 4 && argc != 5) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  lv::init_worker_globals();
  std::ifstream ca(argv[3], std::ios::binary);
  std::string ca_pem{std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>()};
  if (ca_pem.empty()) {
    std::fprintf(stderr, "update_once: cannot read %s\n", argv[3]);
    return 2;
  }
  settings.server = lv::ServerConfig{argv[2], std::move(ca_pem)};
  if (argc == 5) {
    auto key = lv::parse_minisign_public_key(argv[4]);
    if (!key) {
      std::fprintf(stderr, "update_once: %s\n", key.error().message.c_str());
      return 2;
    }
    settings.signing_keys.push_back(*key);
  }
  if (report) {
    settings.on_download_report = [](const lv::DownloadReport& r) {
      std::printf("fetched %llu requests %d resumes %d taken_over %llu patched %d patch_bytes %llu\n",
                  static_cast<unsigned long long>(r.bytes_fetched), r.requests, r.resumes,
                  static_cast<unsigned long long>(r.taken_over), r.patched ? 1 : 0,
                  static_cast<unsigned long long>(r.patch_bytes));
      std::fflush(stdout);
    };
  }
  settings.on_launched = [] { ::_exit(0); };
  const lv::StatusHandle status = lv::make_status_handle();
  lv::run_update_sequence(lv::InstallPaths{argv[1]}, status, lv::RepaintHandle{}, settings);
  const lv::UpdateStatus last = lv::snapshot(status);
  if (const auto* failed = std::get_if<lv::Failed>(&last)) {
    std::fprintf(stderr, "%s\n", failed->message.c_str());
  }
  return 3;
}
