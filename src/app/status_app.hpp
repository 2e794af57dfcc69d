#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/status_window.hpp"
#include "app/window_shell.hpp"
#include "app_logic/text_wrap.hpp"
#include "app_logic/update_attempts.hpp"
#include "core/failure.hpp"
#include "install/install_paths.hpp"
#include "status/update_status.hpp"

namespace lv {

// The application object: the state the window keeps between frames, and
// (from UpdateAttempts) the status record, the start check and "Retry".
class StatusApp final : public ShellApp, public UpdateAttempts {
 public:
  StatusApp(InstallPaths install_paths, StatusHandle status_handle, WorkerEntry worker_entry);

  // One frame: the start check, then the status window drawn from one
  // snapshot. A worker thread that cannot be started stops the program.
  void update(FrameContext& frame) override;

  // Whether the status now, at `time`, changes the picture the last frame
  // drew (the bar's fill in whole pixels, the byte count's text, the
  // spinner's step, the variant or its message), or the last frame began a
  // new variant or message, which the toolkit settles one frame late. A
  // download reports after every chunk; most reports change nothing on
  // screen, and skipping those frames spares the CPU the download needs.
  bool needs_frame(double time) override;

  // Off screen until the status is worth a look (see window_reveal.hpp),
  // counting the check from when this object was made, right before the
  // first worker starts.
  std::optional<double> seconds_until_shown() override;

 private:
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  // The failure message's lines, kept between frames: wrapping is the one
  // step of a frame whose cost grows with what the server sent.
  WrapCache message_wrap_;
  KeyboardRetry keyboard_;  // "Retry" by keyboard, between frames of the failure view
  float scale_ = 1.0F;      // of the last frame
  StatusPicture drawn_;     // what the last frame showed
  bool settle_ = false;     // the last frame began a new variant or message
};

// The creation step: resolve (and create) the install directory, make the
// status record with Checking and the application object. Changes nothing
// on the toolkit. The failure's message is the whole line for standard
// error: "Cannot determine install directory: " and the cause's message.
[[nodiscard]] Result<std::unique_ptr<StatusApp>> create_status_app(
    const std::function<Result<InstallPaths>()>& resolve, WorkerEntry worker_entry);

// Exit status of a fatal stop on the main thread (install directory, thread).
inline constexpr int EXIT_FATAL = 2;

// Writes `line` to standard error and ends the process at once with
// EXIT_FATAL, without running exit handlers under a live worker.
[[noreturn]] void stop_program(const std::string& line);

}  // namespace lv
