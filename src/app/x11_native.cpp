#include "app/x11_native.hpp"

#include <string_view>
#include <utility>

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include "app/display_loss.hpp"
#include "app/loaded_library.hpp"

namespace lv {
namespace {

using XMapWindowFn = int (*)(Display*, Window);
using XFlushFn = int (*)(Display*);
using XIOErrorHandlerFn = int (*)(Display*);
using XSetIOErrorHandlerFn = XIOErrorHandlerFn (*)(XIOErrorHandlerFn);

struct Xlib {
  XMapWindowFn map_window = nullptr;
  XFlushFn flush = nullptr;
  XSetIOErrorHandlerFn set_io_error_handler = nullptr;
};

// The libX11 GLFW uses, or null when it has loaded none (not on X11). The
// handle is kept for the life of the process.
const Xlib* xlib() {
  static const Xlib loaded = [] {
    Xlib x;
    void* library = loaded_library("libX11.so.6");
    if (library != nullptr) {
      x.map_window = find_symbol<XMapWindowFn>(library, "XMapWindow");
      x.flush = find_symbol<XFlushFn>(library, "XFlush");
      x.set_io_error_handler = find_symbol<XSetIOErrorHandlerFn>(library, "XSetIOErrorHandler");
    }
    return x;
  }();
  const bool complete =
      loaded.map_window != nullptr && loaded.flush != nullptr && loaded.set_io_error_handler != nullptr;
  return complete ? &loaded : nullptr;
}

// GLFW's X connection, or null when GLFW runs on another platform.
Display* glfw_x11_display() {
#if GLFW_VERSION_MAJOR > 3 || (GLFW_VERSION_MAJOR == 3 && GLFW_VERSION_MINOR >= 4)
  // Asked first: glfwGetX11Display on another platform records an error that
  // a later failure message could pick up.
  if (glfwGetPlatform() != GLFW_PLATFORM_X11) {
    return nullptr;
  }
#endif
  return glfwGetX11Display();
}

// Xlib calls this when the connection fails, on the thread that met the
// failure, and ends the process itself if the handler returns; so it never
// returns.
int on_connection_lost(Display*) {
  end_on_display_loss();
}

// Whether `window` lives on an X server (and Xlib's functions were found).
bool is_x11_window(GLFWwindow* window) {
  return glfw_x11_display() != nullptr && xlib() != nullptr && glfwGetX11Window(window) != None;
}

}  // namespace

bool request_x11_map(GLFWwindow* window) {
  if (!is_x11_window(window)) {
    return false;
  }
  Display* display = glfw_x11_display();
  xlib()->map_window(display, glfwGetX11Window(window));
  xlib()->flush(display);
  return true;
}

void handle_x11_connection_loss(std::function<void(std::string_view message)> note) {
  Display* display = glfw_x11_display();
  if (display == nullptr || xlib() == nullptr) {
    return;
  }
  // The display's name when there is one, as in ":0".
  const char* name = DisplayString(display);
  prepare_display_loss(name != nullptr ? name : "", std::move(note));
  xlib()->set_io_error_handler(on_connection_lost);
}

}  // namespace lv
