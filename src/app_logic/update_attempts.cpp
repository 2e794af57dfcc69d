#include "app_logic/update_attempts.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "install/event_log.hpp"

namespace lv {

UpdateAttempts::UpdateAttempts(InstallPaths install_paths, StatusHandle status_handle,
                               WorkerEntry worker_entry)
    : paths_(std::move(install_paths)),
      status_(std::move(status_handle)),
      worker_entry_(std::move(worker_entry)) {}

Result<void> UpdateAttempts::start_check(const RepaintHandle& repaint) {
  if (started_) {
    return {};
  }
  started_ = true;
  try {
    // The worker gets copies and handles only, never references into this
    // object, so the window may go away while a worker still runs.
    std::thread(worker_entry_, paths_, status_, repaint).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fail("Cannot start the update worker: " + os_error(e.code().value()).message));
  }
  return {};
}

void UpdateAttempts::retry() {
  log_event(paths_.install_dir, "window: Retry");
  store_status(status_, Checking{});
  started_ = false;
}

}  // namespace lv
