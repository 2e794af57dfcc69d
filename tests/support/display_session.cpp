#include "support/display_session.hpp"

#include "support/wayland_session.hpp"
#include "support/x_session.hpp"

namespace lv::test {

std::string_view display_kind_name(DisplayKind kind) {
  return kind == DisplayKind::x11 ? "x11" : "wayland";
}

void PrintTo(DisplayKind kind, std::ostream* os) {
  *os << display_kind_name(kind);
}

std::optional<std::string> DisplaySession::unavailable(DisplayKind kind) {
  // Xvfb, openbox and xdotool are what every machine that runs the tests
  // installs (scripts/install-deps.sh); sway needs root and more.
  return kind == DisplayKind::wayland ? WaylandSession::unavailable() : std::nullopt;
}

std::unique_ptr<DisplaySession> DisplaySession::start(DisplayKind kind, int scale, std::string* log) {
  if (kind == DisplayKind::wayland) {
    return WaylandSession::start(scale, log);
  }
  std::unique_ptr<XSession> x = XSession::start(WindowManager::openbox, 96 * scale);
  if (x == nullptr && log != nullptr) {
    *log = "Xvfb or openbox did not start";
  }
  return x;
}

}  // namespace lv::test
