#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/display_session.hpp"
#include "support/image.hpp"

namespace lv::test {

// A window as the compositor holds it: its container and its client area in
// the compositor's layout (points, not pixels).
using WaylandWindow = DisplayWindow;

// A private Wayland compositor: sway 1.7 with its headless back end and the
// pixman renderer (Mesa's software GL draws the clients), on one output of
// the given scale. weston 10's headless back end would be lighter, but it
// announces no wl_seat, and GLFW 3.4 needs one (it crashes without); sway's
// seat gets a pointer from a virtual pointer the session creates, so swaymsg
// can move and click it. sway refuses to run as root, so it runs as the
// unprivileged uid 65534 with a runtime directory of its own (0700); the
// session's clients, run as root, reach its socket all the same.
class WaylandSession : public DisplaySession {
 public:
  // Why a session cannot be had on this machine (not root, a tool missing),
  // or nullopt when it can: tests skip with this reason.
  [[nodiscard]] static std::optional<std::string> unavailable();
  // Null when sway did not start within 30 s; `log` then says why.
  static std::unique_ptr<WaylandSession> start(int scale, std::string* log = nullptr);
  ~WaylandSession() override;

  [[nodiscard]] DisplayKind kind() const override { return DisplayKind::wayland; }
  // What a client of this session needs in its environment: the Wayland
  // display and runtime directory, and no X display (so X11 is no way out).
  [[nodiscard]] EnvChanges client_env() const override;
  // The Wayland display's name, as clients find it in WAYLAND_DISPLAY.
  [[nodiscard]] const std::string& display_name() const;
  // Ends the compositor under its clients: with SIGKILL as a crash does,
  // else with SIGTERM as a session that ends does. Only display_name() and
  // the destructor may be used afterwards.
  void kill_compositor(bool crash);

  // The first window titled `title` once the compositor shows it.
  [[nodiscard]] std::optional<WaylandWindow> wait_for_window(const std::string& title,
                                                             std::chrono::milliseconds timeout) override;
  // The same window as the compositor holds it now; nullopt when gone.
  [[nodiscard]] std::optional<WaylandWindow> find(long id) override;

  // The client area's pixels as the compositor shows them (grim): points
  // times the output's scale.
  [[nodiscard]] std::optional<Image> capture(const WaylandWindow& window) override;

  // A click with the first button at (x, y) points inside the client area,
  // through the seat's pointer.
  [[nodiscard]] bool click(const WaylandWindow& window, int x, int y) override;
  // The seat's pointer rests at (x, y), then the wheel turns (button 5).
  [[nodiscard]] bool scroll_down(const WaylandWindow& window, int x, int y, int steps) override;
  // Parks the pointer on the output's corner, away from every window.
  bool park_pointer();
  // Runs swaymsg with `args` (a command, or -t TYPE); whether it succeeded.
  bool swaymsg(const std::vector<std::string>& args, std::string* out = nullptr);
  // Counts the windows the compositor maps from now on (sway's "new" window
  // events). Visits workspace 2 and returns to 1.
  [[nodiscard]] bool watch_maps() override;
  [[nodiscard]] int maps_seen() override;
  // As the close button does: the compositor asks the window to close.
  [[nodiscard]] bool request_close(const WaylandWindow& window) override;
  // Asks the compositor for another size of the window.
  [[nodiscard]] bool request_resize(const WaylandWindow& window, int width, int height) override;

 private:
  [[nodiscard]] std::chrono::milliseconds capture_interval() const override {
    return std::chrono::milliseconds(50);
  }
  struct Processes;
  WaylandSession();
  bool create_virtual_pointer();
  std::unique_ptr<Processes> p_;
};

}  // namespace lv::test
