#include "app/x_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace lv::testing {
namespace {

Display* dpy(void* p) {
  return static_cast<Display*>(p);
}

// Keeps a failed request (a window that went away) from ending the test.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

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

bool has_wm(Display* d) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format,
                                    &count, &after, &data);
  const bool found = rc == Success && data != nullptr && count == 1;
  if (data != nullptr) {
    XFree(data);
  }
  return found;
}

std::string fetch_name(Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

std::optional<Window> find_named(Display* d, Window root, const std::string& title) {
  Window root_ret = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &root_ret, &parent, &children, &n) == 0) {
    return std::nullopt;
  }
  std::optional<Window> found;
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
  out << "P6\n" << width << " " << height << "\n255\n";
  for (const Rgb& p : pixels) {
    const char rgb[3] = {static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b)};
    out.write(rgb, 3);
  }
  return static_cast<bool>(out);
}

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::optional<PixelBox> find_colour(const Image& image, Rgb colour, int x0, int y0, int x1, int y1,
                                    int tolerance) {
  return find_pixels(image, x0, y0, x1, y1, [&](Rgb p) { return near(p, colour, tolerance); });
}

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
  return find_pixels(image, x0, y0, x1, y1, [&](Rgb p) { return text_like(p, colour, background); });
}

std::unique_ptr<XSession> XSession::start(int dpi) {
  std::unique_ptr<XSession> s(new XSession());
  int fds[2];
  if (pipe(fds) != 0) {
    return nullptr;
  }
  // -displayfd: the server takes the first free display and reports it.
  s->xvfb_ = spawn_process(
      {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-noreset", "-nolisten", "tcp"}, {}, "",
      s->dir_.file("xvfb.log"), {{3, fds[1]}});
  close(fds[1]);
  const std::optional<std::string> number = read_display_number(fds[0], std::chrono::seconds(30));
  close(fds[0]);
  if (!s->xvfb_.running() || !number) {
    return nullptr;
  }
  s->display_name_ = ":" + *number;
  const EnvChanges env{{"DISPLAY", s->display_name_}, {"HOME", s->dir_.path()}};

  if (dpi != 96) {
    const std::string resources = s->dir_.file("resources");
    std::ofstream(resources) << "Xft.dpi: " << dpi << "\n";
    if (run_command({"xrdb", "-merge", resources}, env) != 0) {
      return nullptr;
    }
  }

  s->display_ = XOpenDisplay(s->display_name_.c_str());
  if (s->display_ == nullptr) {
    return nullptr;
  }
  XSetErrorHandler(ignore_x_errors);
  s->wm_ = spawn_process({"openbox", "--sm-disable"}, env, "", s->dir_.file("openbox.log"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!has_wm(dpy(s->display_))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return s;
}

XSession::~XSession() {
  if (display_ != nullptr) {
    XCloseDisplay(dpy(display_));
  }
  wm_.kill_and_reap();
  xvfb_.kill_and_reap();
}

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
  return fetch_name(dpy(display_), window);
}

WindowSizeHints XSession::size_hints(unsigned long window) {
  XSizeHints hints{};
  long supplied = 0;
  WindowSizeHints out;
  if (XGetWMNormalHints(dpy(display_), window, &hints, &supplied) == 0) {
    return out;
  }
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
  XResizeWindow(dpy(display_), window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(dpy(display_));
}

}  // namespace lv::testing
