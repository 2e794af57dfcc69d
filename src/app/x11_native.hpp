#pragma once

#include <functional>
#include <string_view>

struct GLFWwindow;

namespace lv {

// The few things the window shell does through Xlib itself rather than
// through GLFW. Xlib is reached through the libX11 that GLFW has already
// loaded (dlopen with RTLD_NOLOAD), so the program never links it and never
// loads a second copy. Main thread only, after glfwInit.

// Asks the X server to map `window` and sends the request at once. Unlike
// glfwShowWindow it waits for nothing: a window manager that redirects the
// request maps the window when it gets to it, or never. Asking again is
// harmless (the window manager sees another MapRequest for the same window),
// so a caller may repeat it until the window shows. Returns false when
// `window` is not an X11 window.
bool request_x11_map(GLFWwindow* window);

// Makes a lost connection to the X server (the server ended, the session was
// closed) end the process with the one line "Error: lost the connection to
// the display :N" on standard error and exit status 1, from whichever thread
// meets it, instead of Xlib's own message (see display_loss.hpp). `note`
// (when set) is called first, once, on that thread, with the line's text
// after "Error: " (for the log). Does nothing off X11.
void handle_x11_connection_loss(std::function<void(std::string_view message)> note);

}  // namespace lv
