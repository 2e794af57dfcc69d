#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/image.hpp"

namespace lv::testing {

// A window as the compositor holds it: its container and its client area in
// the compositor's layout (points, not pixels).
struct WaylandWindow {
  long id = 0;  // sway's container id
  std::string title;
  std::string app_id;  // empty for none (and for an Xwayland window)
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool visible = false;
  bool floating = false;  // not tiled over the output
};

// A private Wayland compositor: sway 1.7 with its headless back end and the
// pixman renderer (Mesa's software GL draws the clients), on one output of
// the given scale. weston 10's headless back end would be lighter, but it
// announces no wl_seat, and GLFW 3.4 needs one (it crashes without); sway's
// seat gets a pointer from a virtual pointer the session creates, so swaymsg
// can move and click it. sway refuses to run as root, so it runs as the
// unprivileged uid 65534 with a runtime directory of its own (0700); the
// session's clients, run as root, reach its socket all the same.
class WaylandSession {
 public:
  // Why a session cannot be had on this machine (not root, a tool missing),
  // or nullopt when it can: tests skip with this reason.
  [[nodiscard]] static std::optional<std::string> unavailable();
  // Null when sway did not start within 30 s; `log` then says why.
  static std::unique_ptr<WaylandSession> start(int scale, std::string* log = nullptr);
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;
  ~WaylandSession();

  // What a client of this session needs in its environment: the Wayland
  // display and runtime directory, and no X display (so X11 is no way out).
  [[nodiscard]] std::map<std::string, std::optional<std::string>> client_env() const;

  // The first window titled `title` once the compositor shows it.
  std::optional<WaylandWindow> wait_for_window(const std::string& title, std::chrono::milliseconds timeout);
  // The same window as the compositor holds it now; nullopt when gone.
  std::optional<WaylandWindow> find(long id);

  // The client area's pixels as the compositor shows them (grim): points
  // times the output's scale.
  [[nodiscard]] std::optional<Image> capture(const WaylandWindow& window);
  template <class Pred>
  std::optional<Image> wait_for_image(const WaylandWindow& window, Pred ready,
                                      std::chrono::milliseconds timeout);

  // A click with the first button at (x, y) points inside the client area,
  // through the seat's pointer.
  bool click(const WaylandWindow& window, int x, int y);
  // Parks the pointer on the output's corner, away from every window.
  bool park_pointer();
  // Runs swaymsg with `args` (a command, or -t TYPE); whether it succeeded.
  bool swaymsg(const std::vector<std::string>& args, std::string* out = nullptr);
  // Counts the windows the compositor maps from now on (sway's "new" window
  // events), for tests of what never goes on screen. False when the
  // subscription could not be made. Visits workspace 2 and returns to 1.
  bool watch_windows();
  // Windows mapped since watch_windows().
  [[nodiscard]] int windows_seen() const;
  // As the close button does: the compositor asks the window to close.
  bool request_close(const WaylandWindow& window);
  // Asks the compositor for another size of the window.
  bool request_resize(const WaylandWindow& window, int width, int height);

 private:
  struct Processes;
  WaylandSession();
  bool create_virtual_pointer();
  std::unique_ptr<Processes> p_;
};

template <class Pred>
std::optional<Image> WaylandSession::wait_for_image(const WaylandWindow& window, Pred ready,
                                                    std::chrono::milliseconds timeout) {
  return capture_until([&] { return capture(window); }, ready, timeout, std::chrono::milliseconds(50));
}

}  // namespace lv::testing
