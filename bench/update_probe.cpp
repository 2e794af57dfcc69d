// One update sequence in a process of its own, as update_once runs it, that
// also prints what the launcher download did, counted by the download code
// itself: update_probe INSTALL_DIR BASE_URL CA_FILE prints
// "fetched BYTES requests N resumes N taken_over BYTES" on standard output
// once the download has ended (finished or not). The resume tests compare
// these counts with the launcher's size.
// Exits 0 once the launcher has started, 3 when the run ended in Failed.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include "install/install_paths.hpp"
#include "status/update_status.hpp"
#include "worker/update_sequence.hpp"
#include "worker/update_worker.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: update_probe INSTALL_DIR BASE_URL CA_FILE\n");
    return 2;
  }
  lv::init_worker_globals();
  lv::WorkerSettings settings;
  std::ifstream ca(argv[3], std::ios::binary);
  std::string ca_pem{std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>()};
  if (ca_pem.empty()) {
    std::fprintf(stderr, "update_probe: cannot read %s\n", argv[3]);
    return 2;
  }
  settings.server = lv::ServerConfig{argv[2], std::move(ca_pem)};
  settings.on_download_report = [](const lv::DownloadReport& r) {
    std::printf("fetched %llu requests %d resumes %d taken_over %llu\n",
                static_cast<unsigned long long>(r.bytes_fetched), r.requests, r.resumes,
                static_cast<unsigned long long>(r.taken_over));
    std::fflush(stdout);
  };
  settings.on_launched = [] { ::_exit(0); };
  const lv::StatusHandle status = lv::make_status_handle();
  lv::run_update_sequence(lv::InstallPaths{argv[1]}, status, lv::RepaintHandle{}, settings);
  const lv::UpdateStatus last = lv::snapshot(status);
  if (const auto* failed = std::get_if<lv::Failed>(&last)) {
    std::fprintf(stderr, "%s\n", failed->message.c_str());
  }
  return 3;
}
