#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "support/image.hpp"
#include "support/process.hpp"

// One way for tests to drive a display: start its server, find and watch
// windows, capture them and send them input. Two kinds stand behind it, a
// private X server with a window manager (XSession) and a headless Wayland
// compositor (WaylandSession); what only one kind can do stays on that class.
namespace lv::test {

enum class DisplayKind { x11, wayland };

// "x11" or "wayland", for test names and screenshot files.
[[nodiscard]] std::string_view display_kind_name(DisplayKind kind);
// The same for gtest's output (a test's parameter).
void PrintTo(DisplayKind kind, std::ostream* os);

// A top-level window as the display server holds it. Sizes and places are
// the server's own units: pixels for X, points (the compositor's layout)
// for Wayland.
struct DisplayWindow {
  long id = 0;  // the X window, or sway's container id
  std::string title;
  std::string app_id;  // Wayland only; empty for none
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool visible = false;
  bool floating = false;  // Wayland: not tiled over the output
};

class DisplaySession {
 public:
  // Why a session of `kind` cannot be had on this machine (not root, a tool
  // missing), or nullopt when it can: tests skip with this reason.
  [[nodiscard]] static std::optional<std::string> unavailable(DisplayKind kind);
  // A session whose windows are drawn at `scale` (X: Xft.dpi 96 × scale;
  // Wayland: the output's scale). Null when it did not start within 30 s;
  // `log` then says why, where the kind can tell.
  [[nodiscard]] static std::unique_ptr<DisplaySession> start(DisplayKind kind, int scale,
                                                             std::string* log = nullptr);

  DisplaySession() = default;
  DisplaySession(const DisplaySession&) = delete;
  DisplaySession& operator=(const DisplaySession&) = delete;
  virtual ~DisplaySession() = default;

  [[nodiscard]] virtual DisplayKind kind() const = 0;
  // What a client of this session needs in its environment, and the other
  // kind's variables removed, so the client cannot take the other way.
  [[nodiscard]] virtual EnvChanges client_env() const = 0;

  // The first window titled `title` once it is shown.
  [[nodiscard]] virtual std::optional<DisplayWindow> wait_for_window(const std::string& title,
                                                                     std::chrono::milliseconds timeout) = 0;
  // The same window as the server holds it now; nullopt when it is gone.
  [[nodiscard]] virtual std::optional<DisplayWindow> find(long id) = 0;
  // The window's client area as the server shows it, in pixels.
  [[nodiscard]] virtual std::optional<Image> capture(const DisplayWindow& window) = 0;
  // Captures until `ready` holds for one; the last capture either way.
  template <class Pred>
  std::optional<Image> wait_for_image(const DisplayWindow& window, Pred ready,
                                      std::chrono::milliseconds timeout) {
    return capture_until([&] { return capture(window); }, ready, timeout, capture_interval());
  }

  // A click of the first button at (x, y) inside the client area (points:
  // the same as pixels at scale 1), as a person's pointer makes it.
  [[nodiscard]] virtual bool click(const DisplayWindow& window, int x, int y) = 0;
  // `steps` turns of the wheel away from the reader at (x, y).
  [[nodiscard]] virtual bool scroll_down(const DisplayWindow& window, int x, int y, int steps) = 0;
  // As the window's close button does.
  [[nodiscard]] virtual bool request_close(const DisplayWindow& window) = 0;
  // Asks for another size (the server's units), as a user dragging an edge.
  [[nodiscard]] virtual bool request_resize(const DisplayWindow& window, int width, int height) = 0;

  // Counts the windows mapped from now on, for tests of what never goes on
  // screen; false when the watch could not be set up.
  [[nodiscard]] virtual bool watch_maps() = 0;
  // Maps seen since watch_maps().
  [[nodiscard]] virtual int maps_seen() = 0;

 protected:
  [[nodiscard]] virtual std::chrono::milliseconds capture_interval() const = 0;
};

}  // namespace lv::test
