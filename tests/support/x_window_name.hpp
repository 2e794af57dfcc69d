#pragma once

#include <X11/Xlib.h>

#include <string>

namespace lv::test {

// A window's WM_NAME; empty for none. Shared by the X session and the
// stand-in window manager, which are separate programs.
inline std::string x_window_name(Display* display, Window window) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

}  // namespace lv::test
