// Runs one update sequence in a process of its own, so a test can kill it at
// any system call: update_once INSTALL_DIR BASE_URL CA_FILE.
// Exits 0 once the launcher has started, 3 when the run ended in Failed.
#include <unistd.h>

#include <cstdio>
#include <variant>

#include "files/install_paths.hpp"
#include "status/update_status.hpp"
#include "worker/update_sequence.hpp"
#include "worker/update_worker.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: update_once INSTALL_DIR BASE_URL CA_FILE\n");
    return 2;
  }
  lv::init_worker_globals();
  lv::WorkerSettings settings;
  settings.server = lv::ServerConfig{argv[2], argv[3]};
  settings.on_launched = [] { ::_exit(0); };
  const lv::StatusHandle status = lv::make_status_handle();
  lv::run_update_sequence(lv::InstallPaths{argv[1]}, status, lv::RepaintHandle{}, settings);
  const lv::UpdateStatus last = lv::snapshot(status);
  if (const auto* failed = std::get_if<lv::Failed>(&last)) {
    std::fprintf(stderr, "%s\n", failed->message.c_str());
  }
  return 3;
}
