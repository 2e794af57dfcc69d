#pragma once

#include <string>

namespace lv {

// Tells GLFW which display systems to try, before the window shell starts
// it: X11 alone unless the environment names a Wayland display. Left to
// itself GLFW 3.4 tries Wayland first, and libwayland then guesses the
// socket "wayland-0" and, where XDG_RUNTIME_DIR is missing (an X session
// without a login manager, ssh -X), writes its own complaint to standard
// error. A Wayland session always names its display (WAYLAND_DISPLAY, or a
// socket handed over in WAYLAND_SOCKET).
void choose_display_platform();

// Whether the environment names any display (X11 or Wayland) to connect to.
[[nodiscard]] bool display_named();

// The name of the Wayland display libwayland connects to, as the environment
// gives it (WAYLAND_DISPLAY, as in "wayland-0"); empty when none is named or
// a socket is handed over (WAYLAND_SOCKET, which libwayland takes first),
// since that one has no name. Asked before GLFW starts: libwayland removes
// WAYLAND_SOCKET from the environment once it has taken it.
[[nodiscard]] std::string wayland_display_name();

}  // namespace lv
