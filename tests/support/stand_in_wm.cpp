// A window manager that has hung: it holds the root window's substructure
// redirection, so the X server hands every client's map request to it, and
// it never answers one. It announces itself as an EWMH window manager would
// (with frame extents and activation among what it claims to support), so a
// client sees what it would see under a real window manager that stopped
// responding.
//
//   stand_in_wm
//
// Prints "ready" once it holds the redirection, then "map-request TITLE" for
// every map request it swallows. Ends on SIGTERM or when the display goes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/x_window_name.hpp"

namespace {

bool redirect_refused = false;

int note_refusal(Display*, XErrorEvent* event) {
  if (event->error_code == BadAccess) {
    redirect_refused = true;
  }
  return 0;
}

std::string title_of(Display* display, Window window) {
  const std::string title = lv::test::x_window_name(display, window);
  return title.empty() ? "(untitled)" : title;
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("stand_in_wm: cannot open the display\n", stderr);
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  XSetErrorHandler(note_refusal);
  XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(display, False);
  if (redirect_refused) {
    std::fputs("stand_in_wm: another window manager is running\n", stderr);
    return 1;
  }

  // The EWMH announcement: a child window named on both sides.
  const Window check = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
  const Atom supporting = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const char name[] = "lv-stand-in-wm";
  XChangeProperty(display, check, wm_name, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name), static_cast<int>(std::strlen(name)));
  std::vector<Atom> supported;
  for (const char* atom :
       {"_NET_SUPPORTED", "_NET_SUPPORTING_WM_CHECK", "_NET_WM_NAME", "_NET_WM_STATE", "_NET_ACTIVE_WINDOW",
        "_NET_FRAME_EXTENTS", "_NET_REQUEST_FRAME_EXTENTS", "_NET_CLOSE_WINDOW"}) {
    supported.push_back(XInternAtom(display, atom, False));
  }
  XChangeProperty(display, root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(supported.data()),
                  static_cast<int>(supported.size()));
  for (const Window on : {check, root}) {
    XChangeProperty(display, on, supporting, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
  }
  XSync(display, False);
  std::puts("ready");
  std::fflush(stdout);

  // Map, configure and client-message requests all come here and go no
  // further.
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapRequest) {
      std::printf("map-request %s\n", title_of(display, event.xmaprequest.window).c_str());
      std::fflush(stdout);
    }
  }
}
