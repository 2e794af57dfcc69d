/*
 * Runs a private X server for the window tests: Xvfb on the first free display, optionally with an
 * Xft.dpi resource and a window manager, plus one Xlib connection that the queries, captures and
 * waits use. start launches the server, learns its display number through a pipe, opens the
 * connection and then starts the window manager, which start_window_manager can later replace.
 * Windows are found by walking the window tree for a viewable window of the given name; pointer
 * input goes through xdotool, while close and resize requests are EWMH client messages sent to the
 * root. The destructor closes the connection before stopping the window manager and then the
 * server.
 */
#include "support/x_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/x_window_name.hpp"

namespace lv::test {
namespace {

using namespace std::chrono_literals;

// Bounds each wait while starting: the display number, xrdb and the window manager's announcement.
constexpr auto START_TIMEOUT = 30s;

// Starts one of the session's programs with output to `log` and `pass_fd`
// (when not -1) as its descriptor 3; an empty process when it cannot start.
ChildProcess start_program(std::vector<std::string> argv, EnvChanges env, const std::string& log,
                           int pass_fd = -1) {
  // Output and errors go to the same log; window_manager_output reads the window manager's one
  // back.
  SpawnOptions options = command(std::move(argv), std::move(env));
  options.stdout_file = log;
  options.stderr_file = log;
  if (pass_fd >= 0) {
    options.pass_fds.emplace_back(pass_fd, 3);
  }
  // A spawn failure yields a default ChildProcess, which callers notice through running() rather
  // than an error.
  return ChildProcess::spawn(options).value_or(ChildProcess());
}

Display* dpy(void* p) {
  return static_cast<Display*>(p);
}

// Keeps a failed request (a window that went away) from ending the test.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

// Reads what Xvfb writes to the -displayfd pipe up to a newline and returns the text before it,
// e.g. "1\n" gives "1". Each poll waits at most 100 ms so the deadline is checked between them; a
// read of 0 (every write end closed) or an error ends the wait at once.
std::optional<std::string> read_display_number(int fd, std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[32];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        return std::nullopt;
      }
      text.append(buf, static_cast<std::size_t>(n));
      // The number may arrive over several reads, so text is gathered until a newline has come.
      if (text.find('\n') != std::string::npos) {
        return text.substr(0, text.find('\n'));
      }
    }
  }
  return std::nullopt;
}

// The first 32-bit item of `window`'s property `name` when it is of `type`;
// nullopt when the window has no such property (or is gone).
std::optional<unsigned long> first_item_of_property(Display* d, Window window, Atom name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Asks for one item only, without deleting the property; the checks below reject a failed call,
  // another type, another format or an empty property.
  const int rc =
      XGetWindowProperty(d, window, name, 0, 1, False, type, &actual, &format, &count, &after, &data);
  std::optional<unsigned long> item;
  if (rc == Success && data != nullptr && actual == type && count >= 1 && format == 32) {
    item = *reinterpret_cast<unsigned long*>(data);
  }
  // Xlib may allocate data even when the checks fail, so it is freed whenever it was returned.
  if (data != nullptr) {
    XFree(data);
  }
  return item;
}

// The window `on` names in its _NET_SUPPORTING_WM_CHECK property, or 0.
Window supporting_wm_check(Display* d, Window on) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  return static_cast<Window>(first_item_of_property(d, on, check, XA_WINDOW).value_or(0));
}

// The announcement window of the running window manager, or 0 when none has
// announced itself. As EWMH asks, the root's property must name a window
// that names itself: the property a window manager that has ended left
// behind names a window that is gone.
Window running_wm_check(Display* d) {
  const Window named = supporting_wm_check(d, DefaultRootWindow(d));
  return named != 0 && supporting_wm_check(d, named) == named ? named : 0;
}

// Depth-first search from `root`: a child with the title is taken only if viewable, and its
// subtree is then not searched; any other child's subtree is searched, which reaches windows a
// window manager has put inside frames. The first hit ends the loop.
std::optional<Window> find_named(Display* d, Window root, const std::string& title) {
  Window root_ret = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  // A failed query on a window that is gone gives nullopt for this subtree only; the caller's loop
  // goes on with the next sibling.
  if (XQueryTree(d, root, &root_ret, &parent, &children, &n) == 0) {
    return std::nullopt;
  }
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    if (x_window_name(d, children[i]) == title) {
      XWindowAttributes attrs;
      if (XGetWindowAttributes(d, children[i], &attrs) != 0 && attrs.map_state == IsViewable) {
        found = children[i];
      }
    } else {
      found = find_named(d, children[i], title);
    }
  }
  if (children != nullptr) {
    XFree(children);
  }
  return found;
}

// Sends an EWMH client message about `w` to the root window with the redirect and notify masks,
// the way a pager asks the window manager; `values` fill data.l in order and unused slots stay 0
// from the zeroed event. The flush sends it at once.
void send_wm_message(Display* d, Window w, const char* type, std::initializer_list<long> values) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(d, type, False);
  event.xclient.format = 32;
  int i = 0;
  for (const long v : values) {
    event.xclient.data.l[i++] = v;
  }
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(d);
}

}  // namespace

// Owns the temporary directory, which holds the logs and the resources file and is the window
// manager's HOME, and the two child processes.
struct XSession::Processes {
  TempDir dir{"lv-x"};
  ChildProcess xvfb;
  ChildProcess wm;

  [[nodiscard]] std::string file(const std::string& name) const { return dir.file(name); }
};

XSession::XSession() : processes_(std::make_unique<Processes>()) {}

std::unique_ptr<XSession> XSession::start(int dpi) {
  return start(WindowManager::openbox, dpi);
}

std::unique_ptr<XSession> XSession::start(WindowManager wm, int dpi) {
  return start(wm, dpi, {});
}

std::unique_ptr<XSession> XSession::start(WindowManager wm, int dpi,
                                          const std::vector<std::string>& server_args) {
  std::unique_ptr<XSession> s(new XSession());
  Processes& p = *s->processes_;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return nullptr;
  }
  // -displayfd: the server takes the first free display and reports it once
  // it accepts connections.
  std::vector<std::string> argv{"Xvfb",        "-displayfd", "3",         "-screen", "0",
                                "1280x800x24", "-noreset",   "-nolisten", "tcp"};
  argv.insert(argv.end(), server_args.begin(), server_args.end());
  p.xvfb = start_program(argv, {}, p.file("xvfb.log"), fds[1]);
  // The parent closes its write end at once, so if Xvfb exits without writing, the read sees end
  // of file instead of waiting out the 30 s.
  close(fds[1]);
  const std::optional<std::string> number = read_display_number(fds[0], START_TIMEOUT);
  close(fds[0]);
  if (!p.xvfb.running() || !number) {
    return nullptr;
  }
  // E.g. Xvfb reporting "1" gives the display ":1".
  s->display_name_ = ":" + *number;

  // Only a dpi other than 96 merges a resource, e.g. 192 writes "Xft.dpi: 192" and runs xrdb
  // -merge on the new display before any client starts.
  if (dpi != 96) {
    const std::string resources = p.file("resources");
    if (!write_file(resources, "Xft.dpi: " + std::to_string(dpi) + "\n") ||
        !run_to_end({"xrdb", "-merge", resources}, {{"DISPLAY", s->display_name_}}, START_TIMEOUT)
             .exited(0)) {
      return nullptr;
    }
  }

  s->display_ = XOpenDisplay(s->display_name_.c_str());
  if (s->display_ == nullptr) {
    return nullptr;
  }
  // Xlib's error handler is process-wide; with this one a request on a vanished window makes the
  // call report failure instead of ending the test through the default handler.
  XSetErrorHandler(ignore_x_errors);
  // On any failure the partly built session is dropped, and its destructor closes the connection
  // and stops what was started.
  if (!s->start_window_manager(wm)) {
    return nullptr;
  }
  return s;
}

bool XSession::start_window_manager(WindowManager wm) {
  // The previous window manager is stopped first, so at most one runs; WindowManager::none leaves
  // the session without one.
  stop_window_manager();
  if (wm == WindowManager::none) {
    return true;
  }
  Processes& p = *processes_;
  // HOME is the session's temporary directory, so whatever the window manager reads or writes
  // under HOME stays inside it.
  const EnvChanges env{{"DISPLAY", display_name_}, {"HOME", p.dir.path()}};
  if (wm == WindowManager::openbox) {
    p.wm = start_program({"openbox", "--sm-disable"}, env, p.file("wm.log"));
  } else {
    p.wm = start_program({LV_STAND_IN_WM}, env, p.file("wm.log"));
  }
  // Ready once it has announced itself; the announcement of one that has
  // ended may still stand until the server has noticed.
  const Window previous = wm_check_;
  const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  while (true) {
    const Window check = running_wm_check(dpy(display_));
    if (check != 0 && check != previous) {
      wm_check_ = check;
      return true;
    }
    // A window manager that exits before announcing itself fails at once rather than at the
    // deadline; otherwise the root is checked every 20 ms.
    if (!p.wm.running() || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

void XSession::stop_window_manager() {
  processes_->wm.stop();
}

std::string XSession::window_manager_output() const {
  return read_file(processes_->file("wm.log")).value_or("");
}

// SubstructureNotify on the root reports a MapNotify for each child of the root that is mapped;
// the count restarts at 0 and maps_seen adds to it.
bool XSession::watch_maps() {
  Display* d = dpy(display_);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  // Selected once the server has it: anything mapped after this returns is seen.
  XSync(d, False);
  maps_seen_ = 0;
  return true;
}

// XSync has the server deliver every event caused so far, then the queue is drained without
// blocking; only MapNotify counts and other events are dropped, so repeated calls keep adding to
// one total.
int XSession::maps_seen() {
  Display* d = dpy(display_);
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MapNotify) {
      ++maps_seen_;
    }
  }
  return maps_seen_;
}

// Clearing display_ after closing keeps the destructor from closing the connection a second time.
void XSession::kill_server() {
  if (display_ != nullptr) {
    XCloseDisplay(dpy(display_));
    display_ = nullptr;
  }
  processes_->xvfb.stop();
}

XSession::~XSession() {
  if (display_ != nullptr) {
    XCloseDisplay(dpy(display_));
  }
  processes_->wm.stop();
  processes_->xvfb.stop();
}

// The Wayland variables are given no value, so a client finds only the X display.
EnvChanges XSession::client_env() const {
  return {{"DISPLAY", display_name_}, {"WAYLAND_DISPLAY", std::nullopt}, {"WAYLAND_SOCKET", std::nullopt}};
}

// If the named window vanishes between the tree walk and find, the search repeats every 20 ms
// until the deadline.
std::optional<DisplayWindow> XSession::wait_for_window(const std::string& title,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto w = find_named(dpy(display_), DefaultRootWindow(dpy(display_)), title)) {
      if (std::optional<DisplayWindow> found = find(static_cast<long>(*w))) {
        return found;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Window managers set WM_STATE (of type WM_STATE) on the windows they manage, as ICCCM has them
// do, so its presence means managed; checked every 20 ms.
bool XSession::wait_until_managed(unsigned long window, std::chrono::milliseconds timeout) {
  Display* d = dpy(display_);
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (first_item_of_property(d, window, wm_state, wm_state)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Reads the whole window from (0, 0); a window that is gone gives nullopt from either call.
std::optional<Image> XSession::capture(unsigned long window) {
  Display* d = dpy(display_);
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, window, &attrs) == 0) {
    return std::nullopt;
  }
  XImage* x = XGetImage(d, window, 0, 0, static_cast<unsigned>(attrs.width),
                        static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (x == nullptr) {
    return std::nullopt;
  }
  Image image;
  image.width = attrs.width;
  image.height = attrs.height;
  image.pixels.reserve(static_cast<std::size_t>(attrs.width * attrs.height));
  for (int y = 0; y < attrs.height; ++y) {
    for (int xx = 0; xx < attrs.width; ++xx) {
      const unsigned long p = XGetPixel(x, xx, y);
      // Pixels are stored row by row; the fixed shifts read red from bits 16 to 23, green from 8
      // to 15 and blue from 0 to 7 of each pixel value.
      image.pixels.push_back(Rgb{static_cast<std::uint8_t>((p & x->red_mask) >> 16),
                                 static_cast<std::uint8_t>((p & x->green_mask) >> 8),
                                 static_cast<std::uint8_t>(p & x->blue_mask)});
    }
  }
  XDestroyImage(x);
  return image;
}

std::optional<std::pair<int, int>> XSession::window_size(unsigned long window) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy(display_), window, &attrs) == 0) {
    return std::nullopt;
  }
  return std::pair{attrs.width, attrs.height};
}

std::string XSession::window_title(unsigned long window) {
  return x_window_name(dpy(display_), window);
}

WindowSizeHints XSession::size_hints(unsigned long window) {
  XSizeHints hints{};
  long supplied = 0;
  WindowSizeHints out;
  if (XGetWMNormalHints(dpy(display_), window, &hints, &supplied) == 0) {
    return out;
  }
  // Without WM_NORMAL_HINTS the defaults are returned; otherwise the numbers are copied either
  // way, but min and max count only where their flag is set.
  out.has_min = (hints.flags & PMinSize) != 0;
  out.has_max = (hints.flags & PMaxSize) != 0;
  out.min_width = hints.min_width;
  out.min_height = hints.min_height;
  out.max_width = hints.max_width;
  out.max_height = hints.max_height;
  return out;
}

// x and y are relative to the parent, so a framed window's position is inside its frame; visible
// means mapped with every ancestor mapped.
std::optional<DisplayWindow> XSession::find(long id) {
  const auto window = static_cast<Window>(id);
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy(display_), window, &attrs) == 0) {
    return std::nullopt;
  }
  DisplayWindow found;
  found.id = id;
  found.title = x_window_name(dpy(display_), window);
  found.x = attrs.x;
  found.y = attrs.y;
  found.width = attrs.width;
  found.height = attrs.height;
  found.visible = attrs.map_state == IsViewable;
  return found;
}

// True only when xdotool exits with status 0 on this session's display.
bool XSession::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_to_end(argv, {{"DISPLAY", display_name_}}).exited(0);
}

// mousemove --window takes x and y relative to the window, then clicks button 1 there.
bool XSession::click(const DisplayWindow& window, int x, int y) {
  return xdotool({"mousemove", "--window", std::to_string(window.id), std::to_string(x), std::to_string(y),
                  "click", "1"});
}

// E.g. steps 3 sends three clicks of button 5 at the same point.
bool XSession::scroll_down(const DisplayWindow& window, int x, int y, int steps) {
  // Button 5 is the wheel turned towards the user: the text moves up.
  return xdotool({"mousemove", "--window", std::to_string(window.id), std::to_string(x), std::to_string(y),
                  "click", "--repeat", std::to_string(steps), "5"});
}

// Returns true once sent; whether the window closes is for the caller to observe.
bool XSession::request_close(const DisplayWindow& found) {
  // _NET_CLOSE_WINDOW: the window manager sends WM_DELETE_WINDOW, as when
  // the user clicks the close button. Source 2: a pager, i.e. the user.
  send_wm_message(dpy(display_), static_cast<Window>(found.id), "_NET_CLOSE_WINDOW", {CurrentTime, 2});
  return true;
}

bool XSession::request_resize(const DisplayWindow& found, int width, int height) {
  const auto window = static_cast<Window>(found.id);
  // _NET_MOVERESIZE_WINDOW with only width and height set (flags bits 10, 11),
  // and the plain request a client would make; the window manager decides.
  send_wm_message(dpy(display_), window, "_NET_MOVERESIZE_WINDOW",
                  {(1L << 10) | (1L << 11) | (2L << 12), 0, 0, width, height});
  // The direct resize also covers a session without a window manager, where the root message has
  // no one to act on it; with one, the manager decides.
  XResizeWindow(dpy(display_), window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(dpy(display_));
  return true;
}

}  // namespace lv::test
