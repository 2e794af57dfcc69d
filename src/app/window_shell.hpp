#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/fonts.hpp"
#include "app_logic/input_tracker.hpp"
#include "app_logic/repaint_waker.hpp"
#include "core/failure.hpp"
#include "status/update_status.hpp"

namespace lv {

// The options the program sets on its one window; everything else (position,
// decorations, ...) is left to the window manager and GLFW's defaults.
struct WindowOptions {
  std::string title;
  // The Wayland app_id and both parts of the X11 WM_CLASS; empty: GLFW's
  // defaults (none on Wayland, the title on X11).
  std::string app_id;
  // Whether the window shows the program's own icon (on X11; see window_icon.hpp).
  bool icon = false;
  float width_points = 0.0F;
  float height_points = 0.0F;
  bool resizable = true;
  // Called once, on whichever thread meets it, when the connection to the
  // display (the X server or the Wayland compositor) is lost, with what the
  // "Error: " line then says; the process ends right after (see
  // run_window_shell).
  std::function<void(std::string_view message)> on_display_lost;
};

// What an application sees of the shell during one frame, on the main thread.
class FrameContext {
 public:
  FrameContext(float scale, const Fonts& fonts, RepaintHandle repaint, double time = 0.0, FrameKeys keys = {})
      : scale_(scale), fonts_(fonts), repaint_(std::move(repaint)), time_(time), keys_(keys) {}

  // Toolkit units per point (2 on a display with a content scale of 2).
  [[nodiscard]] float scale() const { return scale_; }
  [[nodiscard]] const Fonts& fonts() const { return fonts_; }
  // Thread-safe; requests made while a wake-up is pending cost nothing.
  [[nodiscard]] const RepaintHandle& repaint_handle() const { return repaint_; }
  // When this frame began, in seconds on the shell's clock: what anything
  // that moves by itself is drawn at.
  [[nodiscard]] double time() const { return time_; }
  // The keys pressed since the last frame, and whether the pointer moved.
  [[nodiscard]] const FrameKeys& keys() const { return keys_; }

  // Something on screen moves: draw the next frame soon, without waiting for
  // an event. Asked anew in every frame that animates.
  void request_animation_frame() { animating_ = true; }
  [[nodiscard]] bool animation_requested() const { return animating_; }

  // What this frame shows needs no more than `fps` frames a second, however
  // often repaints are requested, until a frame says otherwise.
  void limit_frame_rate(double fps) { max_fps_ = fps; }
  [[nodiscard]] double max_frame_rate() const { return max_fps_; }

 private:
  float scale_;
  const Fonts& fonts_;
  RepaintHandle repaint_;
  double time_;
  FrameKeys keys_;
  bool animating_ = false;
  double max_fps_ = 0.0;  // none beyond the shell's own
};

// The application object the shell drives. Only `update` is required: it
// saves nothing and needs no hook at exit.
class ShellApp {
 public:
  virtual ~ShellApp() = default;
  virtual void update(FrameContext& frame) = 0;
  // Asked when a repaint request or an animation's timer wakes the loop
  // (not for input, a newly shown or exposed window, or the first frame,
  // which are always drawn): whether a frame at `time` (the clock of
  // FrameContext::time) would show anything the last one did not. No frame
  // is drawn when it says no.
  virtual bool needs_frame(double time) {
    (void)time;
    return true;
  }
  // Before the window is first on screen: how many seconds from now it
  // should go there at the latest (zero or less: now), or nothing while only
  // a repaint request can change that. Asked again at every repaint request.
  virtual std::optional<double> seconds_until_shown() { return 0.0; }
};

// Opens the window (GLFW + OpenGL 3 + Dear ImGui) and runs `app`'s frames
// until the window is closed. The window stays off screen until the app's
// seconds_until_shown() says otherwise; once it is asked onto the screen,
// frames begin whether or not a window manager ever maps it, and only a
// mapped window is drawn. `waker` (which the worker may have used already)
// wakes this loop while it runs, and nothing once it has returned.
// On X11 a context is made through GLX, and through EGL where GLX cannot
// make one. Fails when GLFW, the window, the OpenGL context or the renderer
// cannot start; the message is the line to show after "Error: ". A lost
// connection to the X server or the Wayland compositor later ends the
// process itself (status 1, one "Error: " line): it is never returned as the
// window's close. Nothing is stored between runs (no ini file).
[[nodiscard]] Result<void> run_window_shell(const WindowOptions& options, ShellApp& app,
                                            const std::shared_ptr<RepaintWaker>& waker);

// Whether the toolkit can start at all (a display to connect to), without
// opening anything; the failure is the one run_window_shell would give.
[[nodiscard]] Result<void> check_toolkit_starts();

}  // namespace lv
