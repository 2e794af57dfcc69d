#pragma once

#include <functional>
#include <string_view>

namespace lv {

// The one thing the window shell asks libwayland-client itself rather than
// GLFW: whether the connection to the compositor is broken. The library is
// reached through the copy GLFW has loaded (see loaded_library.hpp). Main
// thread only, after glfwInit.

// Prepares the end of a lost connection to the compositor: the one line
// "Error: lost the connection to the display NAME" (`display_name`, as
// wayland_display_name gave it before GLFW started; without it when empty)
// and exit status 1, as on X11 (see display_loss.hpp). `note` (when set) is
// called first with the line's text after "Error: " (for the log). Does
// nothing off Wayland.
void handle_wayland_connection_loss(std::string_view display_name,
                                    std::function<void(std::string_view message)> note);

// GLFW 3.4 answers a broken connection to the compositor by asking every
// window to close, and says nothing else. Called once the window is asked to
// close: when the connection is broken, ends the process as prepared above;
// otherwise (the compositor asked, for the player, or not on Wayland)
// returns.
void end_if_wayland_connection_lost();

}  // namespace lv
