#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/display_session.hpp"
#include "support/image.hpp"

namespace lv::test {

struct WindowSizeHints {
  bool has_min = false;
  bool has_max = false;
  int min_width = 0;
  int min_height = 0;
  int max_width = 0;
  int max_height = 0;
};

// The window manager a session runs.
enum class WindowManager {
  openbox,
  // stand_in_wm: a window manager that has hung. It takes every map request
  // and answers none, so no window is ever mapped.
  hung,
  none,
};

// A window manager that does not map the window at first, then openbox: the
// cases the window's own tests and the whole program's share.
struct LateWindowManagerCase {
  const char* name;
  WindowManager first;
};
inline constexpr LateWindowManagerCase LATE_WINDOW_MANAGER_CASES[] = {
    {"a hung window manager, replaced by openbox", WindowManager::hung},
    {"no window manager, then openbox", WindowManager::none},
};

// A private X server and its window manager, the one way every test, the
// demo and the benchmarks get a display (scripts/with-display.sh is the same
// for scripts). Xvfb picks a free display itself (-displayfd), so parallel
// sessions never collide, and a session is handed out only once its window
// manager has announced itself on the root window (_NET_SUPPORTING_WM_CHECK),
// so nothing started on it races the window manager's start. `dpi` other
// than 96 is published as Xft.dpi, which GLFW reads as the content scale.
// Null when the server or the window manager did not start within 30 s.
class XSession : public DisplaySession {
 public:
  static std::unique_ptr<XSession> start(int dpi = 96);
  static std::unique_ptr<XSession> start(WindowManager wm, int dpi = 96);
  // The same with more arguments for Xvfb ("-extension", "GLX" to leave GLX
  // out).
  static std::unique_ptr<XSession> start(WindowManager wm, int dpi,
                                         const std::vector<std::string>& server_args);
  ~XSession() override;

  [[nodiscard]] DisplayKind kind() const override { return DisplayKind::x11; }
  // DISPLAY, and no Wayland display (so Wayland is no way out).
  [[nodiscard]] EnvChanges client_env() const override;

  [[nodiscard]] const std::string& display_name() const { return display_name_; }

  // Ends the running window manager, if any (its windows stay where they
  // are), then starts `wm` and returns once it has announced itself; false
  // when it did not within 30 s.
  bool start_window_manager(WindowManager wm);
  void stop_window_manager();
  // What the window manager has printed so far: the stand-in writes
  // "map-request TITLE" for each request it swallowed.
  [[nodiscard]] std::string window_manager_output() const;
  // Ends the X server under its clients, as a session that ends does. The
  // session's own connection is closed first; only display_name() and the
  // destructor may be used afterwards.
  void kill_server();

  // Counts the windows mapped on the root window from now on (a window
  // manager's frame, or a client window where there is none), for tests of
  // what never goes on screen.
  [[nodiscard]] bool watch_maps() override;
  [[nodiscard]] int maps_seen() override;

  // The first top-level client window titled `title`, once it is mapped.
  [[nodiscard]] std::optional<DisplayWindow> wait_for_window(const std::string& title,
                                                             std::chrono::milliseconds timeout) override;
  [[nodiscard]] std::optional<DisplayWindow> find(long id) override;
  [[nodiscard]] std::optional<Image> capture(const DisplayWindow& window) override {
    return capture(static_cast<unsigned long>(window.id));
  }
  // Through xdotool, as a person's pointer.
  [[nodiscard]] bool click(const DisplayWindow& window, int x, int y) override;
  [[nodiscard]] bool scroll_down(const DisplayWindow& window, int x, int y, int steps) override;
  // Asks the window manager, as a pager or task bar would (EWMH).
  [[nodiscard]] bool request_close(const DisplayWindow& window) override;
  [[nodiscard]] bool request_resize(const DisplayWindow& window, int width, int height) override;
  // Runs xdotool with `args` on this display; whether it succeeded.
  [[nodiscard]] bool xdotool(const std::vector<std::string>& args) const;
  // Whether the window manager has taken `window` in hand (it has set the
  // window's WM_STATE) within `timeout`: a window mapped before the window
  // manager started is adopted a moment after it has announced itself.
  bool wait_until_managed(unsigned long window, std::chrono::milliseconds timeout);
  [[nodiscard]] std::optional<Image> capture(unsigned long window);
  [[nodiscard]] std::optional<std::pair<int, int>> window_size(unsigned long window);
  [[nodiscard]] std::string window_title(unsigned long window);
  [[nodiscard]] WindowSizeHints size_hints(unsigned long window);

 private:
  [[nodiscard]] std::chrono::milliseconds capture_interval() const override {
    return std::chrono::milliseconds(20);
  }
  struct Processes;  // the server, the window manager and their files
  XSession();
  std::unique_ptr<Processes> processes_;
  std::string display_name_;
  void* display_ = nullptr;     // Display*
  unsigned long wm_check_ = 0;  // the window manager's announcement window
  int maps_seen_ = 0;
};

}  // namespace lv::test
