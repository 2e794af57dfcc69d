#include "app/x11_native.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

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

template <class Fn>
Fn find_symbol(void* library, const char* name) {
  // dlsym gives an object pointer; POSIX guarantees it converts.
  return std::bit_cast<Fn>(dlsym(library, name));
}

// The libX11 GLFW uses, or null when it has loaded none (not on X11). The
// handle is kept for the life of the process.
const Xlib* xlib() {
  static const Xlib loaded = [] {
    Xlib x;
    void* library = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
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

// Made when the handler is installed: the handler itself only writes it.
char connection_lost_line[320];
std::size_t connection_lost_length = 0;
std::atomic_flag connection_lost = ATOMIC_FLAG_INIT;
std::function<void(std::string_view)> connection_lost_note;

// Xlib calls this when the connection fails, on the thread that met the
// failure, and ends the process itself if the handler returns; so it never
// returns. Only one thread notes and writes the line: a second one waits for
// the exit. It is no signal handler, so the note may do ordinary work.
int on_connection_lost(Display*) {
  if (!connection_lost.test_and_set()) {
    if (connection_lost_note) {
      constexpr std::string_view PREFIX = "Error: ";
      connection_lost_note(
          std::string_view(connection_lost_line + PREFIX.size(), connection_lost_length - PREFIX.size() - 1));
    }
    (void)!write(STDERR_FILENO, connection_lost_line, connection_lost_length);
    _exit(1);
  }
  for (;;) {
    pause();
  }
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
  connection_lost_note = std::move(note);
  // The display's name when there is one that fits, as in ":0".
  const char* name = DisplayString(display);
  const int length = name != nullptr && *name != '\0'
                         ? std::snprintf(connection_lost_line, sizeof connection_lost_line,
                                         "Error: lost the connection to the display %s\n", name)
                         : 0;
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof connection_lost_line) {
    std::snprintf(connection_lost_line, sizeof connection_lost_line,
                  "Error: lost the connection to the display\n");
  }
  connection_lost_length = std::strlen(connection_lost_line);
  xlib()->set_io_error_handler(on_connection_lost);
}

}  // namespace lv
