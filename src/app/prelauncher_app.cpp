#include "app/prelauncher_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace lv {

PrelauncherApp::PrelauncherApp(InstallPaths install_paths, StatusHandle status_handle,
                               WorkerEntry worker_entry)
    : paths(std::move(install_paths)),
      status(std::move(status_handle)),
      worker_entry_(std::move(worker_entry)) {}

Result<void> PrelauncherApp::start_check(const RepaintHandle& repaint) {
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

void PrelauncherApp::retry() {
  store_status(status, Checking{});
  started = false;
}

void PrelauncherApp::update(FrameContext& frame) {
  if (Result<void> s = start_check(frame.repaint_handle()); !s) {
    stop_program(s.error().message);
  }
  const UpdateStatus now = snapshot(status);
  draw_status_window(frame, now, message_wrap_, [this] { retry(); });
  // After a retry the status is Checking, which the next frame shows.
  StatusPicture shown = status_picture(now, frame.scale(), frame.time());
  settle_ = shown.alternative != drawn_.alternative || shown.message != drawn_.message;
  drawn_ = std::move(shown);
  scale_ = frame.scale();
}

bool PrelauncherApp::needs_frame(double time) {
  return settle_ || status_picture(snapshot(status), scale_, time) != drawn_;
}

Result<std::unique_ptr<PrelauncherApp>> create_prelauncher_app(
    const std::function<Result<InstallPaths>()>& resolve, WorkerEntry worker_entry) {
  Result<InstallPaths> paths = resolve();
  if (!paths) {
    // The line is built before the cause is moved into the failure.
    std::string line = "Cannot determine install directory: " + paths.error().message;
    return std::unexpected(fail(std::move(line), std::move(paths.error())));
  }
  return std::make_unique<PrelauncherApp>(std::move(*paths), make_status_handle(Checking{}),
                                          std::move(worker_entry));
}

void stop_program(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(EXIT_FATAL);
}

}  // namespace lv
