#include "app/update_attempts.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "install/event_log.hpp"

namespace lv {

UpdateAttempts::UpdateAttempts(InstallPaths install_paths, StatusHandle status_handle,
                               WorkerEntry worker_entry)
    : paths(std::move(install_paths)),
      status(std::move(status_handle)),
      worker_entry_(std::move(worker_entry)) {}

Result<void> UpdateAttempts::start_check(const RepaintHandle& repaint) {
  if (started) {
    return {};
  }
  started = true;
  try {
    // The worker gets copies and handles only, never references into this
    // object, so the window may go away while a worker still runs.
    std::thread(worker_entry_, paths, status, repaint).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fail("Cannot start the update worker: " + os_error(e.code().value()).message));
  }
  return {};
}

void UpdateAttempts::retry() {
  log_event(paths.install_dir, "window: Retry");
  store_status(status, Checking{});
  started = false;
}

}  // namespace lv
