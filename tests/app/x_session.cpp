/*
 * Starts a private X server (Xvfb) with an optional window manager for tests, and lets tests find,
 * inspect, capture and drive windows on it. XSession::start makes a temporary directory, spawns
 * Xvfb with a pipe as descriptor 3 to learn its display number, can merge an Xft.dpi resource,
 * opens a connection, and then starts the window manager. Once started, the manager is ready when
 * its EWMH announcement window appears. A small move-only Process class spawns each child with a
 * merged environment and its output appended to a log in the session directory. Pixel helpers scan
 * captured images for a colour or for antialiased text.
 */
#include "app/x_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

// The parent's environment, copied into every spawned child apart from the names a caller
// overrides.
extern char** environ;

namespace lv::testing {
namespace {

using namespace std::chrono_literals;

// Bounds the wait for the server's display number, for a window manager's announcement and for
// run_to_end.
constexpr auto START_TIMEOUT = 30s;

// The session keeps its own small process handling (the window tests and the
// end-to-end tests each have a process library of their own, and both use
// this session).
class Process {
 public:
  Process() = default;
  // The moved-from object is left with pid -1, so its destructor and stop do nothing.
  Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      // Stops the child this object already holds before taking over the other one, so the old
      // child is not left running unreaped.
      stop();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  // `env` is put over this process's environment. Output goes to `log`;
  // `pass_fd` becomes descriptor 3 of the child when not -1.
  static Process spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& log, int pass_fd = -1) {
    // Entries whose name appears in `env` are dropped, so each overridden name appears once: with
    // DISPLAY=:0 inherited and env {DISPLAY: ":5"}, only DISPLAY=:5 reaches the child.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (env.count(entry.substr(0, entry.find('='))) == 0) {
        environment.push_back(entry);
      }
    }
    for (const auto& [name, value] : env) {
      environment.push_back(name + "=" + value);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Children read /dev/null rather than the test runner's input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The log is appended to, so a window manager started again in one session adds to the same
    // wm.log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // Standard error goes to the same log as standard output.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (pass_fd >= 0) {
      // dup2 gives the new descriptor 3 no close-on-exec flag, so the child keeps it even though
      // the pipe was made with O_CLOEXEC.
      posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
    }
    // Default signal handling and an empty mask, whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Copied because posix_spawnp takes non-const char pointers.
    std::vector<std::string> args = argv;
    std::vector<char*> c_args;
    for (auto& a : args) {
      c_args.push_back(a.data());
    }
    c_args.push_back(nullptr);
    std::vector<char*> c_env;
    for (auto& e : environment) {
      c_env.push_back(e.data());
    }
    c_env.push_back(nullptr);
    Process process;
    pid_t pid = -1;
    // posix_spawnp searches PATH; on failure pid_ stays -1, so the returned Process reports not
    // running.
    if (posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data()) == 0) {
      process.pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return process;
  }

  // Reaps without blocking; once reaped, the wait status is kept in status_ and pid_ becomes -1.
  [[nodiscard]] bool running() {
    if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
    }
    return pid_ > 0;
  }

  // The exit status once it has ended within `timeout`; nullopt otherwise.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    // A child ended by a signal gives -1 rather than an exit code.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  // SIGTERM, a few seconds to end, then SIGKILL; always reaped.
  void stop() {
    if (!running()) {
      return;
    }
    kill(pid_, SIGTERM);
    if (wait(5s)) {
      return;
    }
    kill(pid_, SIGKILL);
    // Blocks until the killed child is reaped, retrying when a signal interrupts waitpid.
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;  // a wait status that is no normal exit, until one is reaped
};

// Runs a command to its end; its exit status, or -1.
int run_to_end(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& log) {
  // On timeout this gives -1, and the Process destructor then stops the command.
  Process process = Process::spawn(argv, env, log);
  return process.wait(START_TIMEOUT).value_or(-1);
}

// Casts the untyped display pointer the session holds back to an Xlib Display.
Display* dpy(void* p) {
  return static_cast<Display*>(p);
}

// Keeps a failed request (a window that went away) from ending the test.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

// Collects bytes until the first newline and returns the text before it, e.g. "5\n" gives "5"; end
// of file, a read error or the deadline gives nullopt. Polling in 100 ms steps keeps the deadline
// checked.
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
      if (text.find('\n') != std::string::npos) {
        return text.substr(0, text.find('\n'));
      }
    }
  }
  return std::nullopt;
}

// The window `on` names in its _NET_SUPPORTING_WM_CHECK property, or 0.
Window supporting_wm_check(Display* d, Window on) {
  // Asks for one 32-bit item of type WINDOW; a missing property or one of another type leaves the
  // result 0.
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int rc =
      XGetWindowProperty(d, on, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data);
  Window named = 0;
  if (rc == Success && data != nullptr && count == 1 && format == 32) {
    // Xlib hands back format-32 data as an array of long, whatever the size of long.
    named = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) {
    XFree(data);
  }
  return named;
}

// The announcement window of the running window manager, or 0 when none has
// announced itself. As EWMH asks, the root's property must name a window
// that names itself: the property a window manager that has ended left
// behind names a window that is gone.
Window running_wm_check(Display* d) {
  const Window named = supporting_wm_check(d, DefaultRootWindow(d));
  // Both reads must agree: the root names a window, and that window must name itself.
  return named != 0 && supporting_wm_check(d, named) == named ? named : 0;
}

std::string fetch_name(Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  // Windows without WM_NAME give an empty string, so they match only an empty title.
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

// Depth-first search for a viewable window whose WM_NAME equals `title`. A window that has the
// name but is not viewable is neither returned nor searched below, since descent happens only when
// the name differs.
std::optional<Window> find_named(Display* d, Window root, const std::string& title) {
  Window root_ret = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &root_ret, &parent, &children, &n) == 0) {
    return std::nullopt;
  }
  std::optional<Window> found;
  // The loop stops at the first match found at any depth.
  for (unsigned int i = 0; i < n && !found; ++i) {
    if (fetch_name(d, children[i]) == title) {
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

// Values fill data.l in order; the shown callers pass two and five values. It is sent to the root
// with the redirect and notify masks, so the window manager, not the target window, receives it.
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

// Clips the rectangle to the image and returns the half-open bounding box of matching pixels with
// their count. For example, matches at (2,3) and (4,3) give left 2, top 3, right 5, bottom 4,
// count 2. When nothing matches or the clipped rectangle is empty, it returns nullopt.
template <class Match>
std::optional<PixelBox> find_pixels(const Image& image, int x0, int y0, int x1, int y1, Match match) {
  std::optional<PixelBox> box;
  for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x) {
      if (!match(image.at(x, y))) {
        continue;
      }
      if (!box) {
        box = PixelBox{x, y, x + 1, y + 1, 0};
      }
      box->left = std::min(box->left, x);
      box->top = std::min(box->top, y);
      box->right = std::max(box->right, x + 1);
      box->bottom = std::max(box->bottom, y + 1);
      ++box->count;
    }
  }
  return box;
}

}  // namespace

bool Image::write_ppm(const std::string& path) const {
  std::ofstream out(path, std::ios::binary);
  // Binary PPM: header, then three bytes per pixel in the order `pixels` is stored.
  out << "P6\n" << width << " " << height << "\n255\n";
  for (const Rgb& p : pixels) {
    const char rgb[3] = {static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b)};
    out.write(rgb, 3);
  }
  // True only when opening and every write left the stream in a good state.
  return static_cast<bool>(out);
}

// Each channel must be within `tolerance`, inclusive.
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::optional<PixelBox> find_colour(const Image& image, Rgb colour, int x0, int y0, int x1, int y1,
                                    int tolerance) {
  return find_pixels(image, x0, y0, x1, y1, [&](Rgb p) { return near(p, colour, tolerance); });
}

// Treats the pixel as bg + alpha·(colour − bg). Example: bg (0,0,0), colour (200,100,50), pixel
// (100,50,25): red moves most, so alpha = 100/200 = 0.5. The expected values (100,50,25) all lie
// within tolerance, so it matches. Alpha below min_alpha or above 1.05 is rejected first.
bool text_like(Rgb pixel, Rgb colour, Rgb bg, float min_alpha, int tolerance) {
  const int dr = colour.r - bg.r;
  const int dg = colour.g - bg.g;
  const int db = colour.b - bg.b;
  // Coverage from the channel that moves most, then every channel must agree.
  const int pr = pixel.r - bg.r;
  const int pg = pixel.g - bg.g;
  const int pb = pixel.b - bg.b;
  float alpha = 0.0F;
  if (std::abs(dr) >= std::abs(dg) && std::abs(dr) >= std::abs(db)) {
    alpha = static_cast<float>(pr) / static_cast<float>(dr);
  } else if (std::abs(dg) >= std::abs(db)) {
    alpha = static_cast<float>(pg) / static_cast<float>(dg);
  } else {
    alpha = static_cast<float>(pb) / static_cast<float>(db);
  }
  if (alpha < min_alpha || alpha > 1.05F) {
    return false;
  }
  const auto close = [&](int p, int d) {
    return std::abs(static_cast<float>(p) - alpha * static_cast<float>(d)) <= static_cast<float>(tolerance);
  };
  return close(pr, dr) && close(pg, dg) && close(pb, db);
}

std::optional<PixelBox> find_text(const Image& image, Rgb colour, int x0, int y0, int x1, int y1,
                                  Rgb background) {
  // Uses text_like's default coverage threshold and tolerance.
  return find_pixels(image, x0, y0, x1, y1, [&](Rgb p) { return text_like(p, colour, background); });
}

// The session directory holds the logs and the resource file, and serves as HOME for the window
// manager.
struct XSession::Processes {
  std::string dir;
  Process xvfb;
  Process wm;

  [[nodiscard]] std::string file(const std::string& name) const { return dir + "/" + name; }
};

XSession::XSession() : processes_(std::make_unique<Processes>()) {
  // mkdtemp replaces the XXXXXX in place; on failure dir stays empty and start returns nullptr.
  std::string pattern = (std::filesystem::temp_directory_path() / "lv-x-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) {
    processes_->dir = pattern;
  }
}

std::unique_ptr<XSession> XSession::start(int dpi) {
  return start(WindowManager::openbox, dpi);
}

std::unique_ptr<XSession> XSession::start(WindowManager wm, int dpi) {
  std::unique_ptr<XSession> s(new XSession());
  Processes& p = *s->processes_;
  if (p.dir.empty()) {
    return nullptr;
  }
  int fds[2];
  // Both ends are close-on-exec so neither leaks into the children; the write end reaches Xvfb
  // only through the dup2 to descriptor 3.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return nullptr;
  }
  // -displayfd: the server takes the first free display and reports it once
  // it accepts connections.
  p.xvfb = Process::spawn(
      {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-noreset", "-nolisten", "tcp"}, {},
      p.file("xvfb.log"), fds[1]);
  // Closing the parent's copy of the write end lets an Xvfb that exits early show up as end of
  // file, not as a full timeout.
  close(fds[1]);
  const std::optional<std::string> number = read_display_number(fds[0], START_TIMEOUT);
  close(fds[0]);
  // Every early return destroys the session, whose destructor stops Xvfb and removes the
  // directory.
  if (!p.xvfb.running() || !number) {
    return nullptr;
  }
  s->display_name_ = ":" + *number;

  // A dpi of 96 writes no resource; any other value is merged into the server's resource database
  // before any client connects.
  if (dpi != 96) {
    const std::string resources = p.file("resources");
    std::ofstream(resources) << "Xft.dpi: " << dpi << "\n";
    if (run_to_end({"xrdb", "-merge", resources}, {{"DISPLAY", s->display_name_}}, p.file("xrdb.log")) != 0) {
      return nullptr;
    }
  }

  s->display_ = XOpenDisplay(s->display_name_.c_str());
  if (s->display_ == nullptr) {
    return nullptr;
  }
  // The handler is process-wide and covers every Xlib connection in the test.
  XSetErrorHandler(ignore_x_errors);
  if (!s->start_window_manager(wm)) {
    return nullptr;
  }
  return s;
}

bool XSession::start_window_manager(WindowManager wm) {
  // Any earlier manager is stopped first; WindowManager::none leaves the session with none.
  stop_window_manager();
  if (wm == WindowManager::none) {
    return true;
  }
  Processes& p = *processes_;
  // HOME points at the session directory, so the manager's own files stay there.
  const std::map<std::string, std::string> env{{"DISPLAY", display_name_}, {"HOME", p.dir}};
  if (wm == WindowManager::openbox) {
    p.wm = Process::spawn({"openbox", "--sm-disable"}, env, p.file("wm.log"));
  } else {
    p.wm = Process::spawn({LV_STAND_IN_WM}, env, p.file("wm.log"));
  }
  // Ready once it has announced itself; the announcement of one that has
  // ended may still stand until the server has noticed.
  const Window previous = wm_check_;
  // `previous` keeps an announcement left standing by a stopped manager from being taken as the
  // new manager's.
  const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  while (true) {
    const Window check = running_wm_check(dpy(display_));
    if (check != 0 && check != previous) {
      wm_check_ = check;
      return true;
    }
    // A manager that exits before announcing itself fails at once rather than at the deadline.
    if (!p.wm.running() || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

void XSession::stop_window_manager() {
  processes_->wm.stop();
}

// Returns the whole log, which includes the output of earlier managers in this session, since the
// file is appended to.
std::string XSession::window_manager_output() const {
  std::ifstream in(processes_->file("wm.log"));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The connection is closed and display_ is set to null before the server is stopped; the window
// manager is left to its own end.
void XSession::kill_server() {
  if (display_ != nullptr) {
    XCloseDisplay(dpy(display_));
    display_ = nullptr;
  }
  processes_->xvfb.stop();
}

// Order: the connection, then the manager, then the server, then the directory with its logs.
XSession::~XSession() {
  if (display_ != nullptr) {
    XCloseDisplay(dpy(display_));
  }
  processes_->wm.stop();
  processes_->xvfb.stop();
  std::error_code ignored;
  if (!processes_->dir.empty()) {
    std::filesystem::remove_all(processes_->dir, ignored);
  }
}

// Polls every 20 ms for a viewable window whose WM_NAME equals `title` exactly, returning the
// first one found.
std::optional<unsigned long> XSession::wait_for_window(const std::string& title,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto w = find_named(dpy(display_), DefaultRootWindow(dpy(display_)), title)) {
      return *w;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Polls every 20 ms for WM_STATE, which a window manager puts on the windows it manages; reads up
// to two 32-bit items of that type.
bool XSession::wait_until_managed(unsigned long window, std::chrono::milliseconds timeout) {
  Display* d = dpy(display_);
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int rc =
        XGetWindowProperty(d, window, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &data);
    if (data != nullptr) {
      XFree(data);
    }
    if (rc == Success && type == wm_state && count >= 1) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Reads the window's contents at its own width and height, from its top-left corner.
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
      // The shifts take red, green and blue as the top, middle and low bytes of the pixel, as on
      // the 24-bit screen Xvfb is given.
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
  // XWindowAttributes width and height do not include the border.
  return std::pair{attrs.width, attrs.height};
}

std::string XSession::window_title(unsigned long window) {
  return fetch_name(dpy(display_), window);
}

WindowSizeHints XSession::size_hints(unsigned long window) {
  XSizeHints hints{};
  long supplied = 0;
  WindowSizeHints out;
  if (XGetWMNormalHints(dpy(display_), window, &hints, &supplied) == 0) {
    return out;
  }
  // Minimum and maximum are copied even when their flag is unset; has_min and has_max say which
  // ones the window supplied.
  out.has_min = (hints.flags & PMinSize) != 0;
  out.has_max = (hints.flags & PMaxSize) != 0;
  out.min_width = hints.min_width;
  out.min_height = hints.min_height;
  out.max_width = hints.max_width;
  out.max_height = hints.max_height;
  return out;
}

void XSession::request_close(unsigned long window) {
  // _NET_CLOSE_WINDOW: the window manager sends WM_DELETE_WINDOW, as when
  // the user clicks the close button. Source 2: a pager, i.e. the user.
  send_wm_message(dpy(display_), window, "_NET_CLOSE_WINDOW", {CurrentTime, 2});
}

void XSession::request_resize(unsigned long window, int width, int height) {
  // _NET_MOVERESIZE_WINDOW with only width and height set (flags bits 10, 11),
  // and the plain request a client would make; the window manager decides.
  send_wm_message(dpy(display_), window, "_NET_MOVERESIZE_WINDOW",
                  {(1L << 10) | (1L << 11) | (2L << 12), 0, 0, width, height});
  // With no window manager running, the server applies this resize directly.
  XResizeWindow(dpy(display_), window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(dpy(display_));
}

}  // namespace lv::testing
