#include "app/status_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "app_logic/window_reveal.hpp"

namespace lv {

StatusApp::StatusApp(InstallPaths install_paths, StatusHandle status_handle, WorkerEntry worker_entry)
    : UpdateAttempts(std::move(install_paths), std::move(status_handle), std::move(worker_entry)) {}

void StatusApp::update(FrameContext& frame) {
  if (Result<void> s = start_check(frame.repaint_handle()); !s) {
    stop_program(s.error().message);
  }
  // The frame is drawn from its picture, the same that decides whether the
  // next one is worth drawing. After a retry the status is Checking, which
  // the next frame shows.
  StatusPicture shown = status_picture(snapshot(status()), frame.scale(), frame.time());
  draw_status_window(frame, shown, message_wrap_, keyboard_, [this] { retry(); });
  settle_ = shown.kind != drawn_.kind || shown.message != drawn_.message;
  drawn_ = std::move(shown);
  scale_ = frame.scale();
}

bool StatusApp::needs_frame(double time) {
  return settle_ || status_picture(snapshot(status()), scale_, time) != drawn_;
}

std::optional<double> StatusApp::seconds_until_shown() {
  const std::optional<std::chrono::nanoseconds> wait =
      time_until_shown(snapshot(status()), std::chrono::steady_clock::now() - created_);
  if (!wait) {
    return std::nullopt;
  }
  return std::chrono::duration<double>(*wait).count();
}

Result<std::unique_ptr<StatusApp>> create_status_app(const std::function<Result<InstallPaths>()>& resolve,
                                                     WorkerEntry worker_entry) {
  Result<InstallPaths> paths = resolve();
  if (!paths) {
    // The line is built before the cause is moved into the failure.
    std::string line = "Cannot determine install directory: " + paths.error().message;
    return std::unexpected(fail(std::move(line), std::move(paths.error())));
  }
  return std::make_unique<StatusApp>(std::move(*paths), make_status_handle(Checking{}),
                                     std::move(worker_entry));
}

void stop_program(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(EXIT_FATAL);
}

}  // namespace lv
