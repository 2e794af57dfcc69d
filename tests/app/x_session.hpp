#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/child_process.hpp"
#include "app/palette.hpp"

namespace lv::testing {

// The pixels of a window's client area, as the X server holds them.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;  // row-major

  [[nodiscard]] Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
  // Writes a binary PPM (for looking at what the test saw).
  bool write_ppm(const std::string& path) const;
};

// Channel-wise within `tolerance` (the renderer may differ by a step).
[[nodiscard]] bool near(Rgb a, Rgb b, int tolerance = 2);

// The smallest rectangle holding every pixel near `colour` inside the
// search rectangle; nullopt when there is none.
struct PixelBox {
  int left = 0;
  int top = 0;
  int right = 0;   // exclusive
  int bottom = 0;  // exclusive
  int count = 0;   // matching pixels
};
[[nodiscard]] std::optional<PixelBox> find_colour(const Image& image, Rgb colour, int x0, int y0, int x1,
                                                  int y1, int tolerance = 2);

// Whether `pixel` is `colour` drawn over `background` with a coverage of
// at least `min_alpha` (text is antialiased, so few of its pixels are the
// exact colour; the blend direction still tells the colours apart).
[[nodiscard]] bool text_like(Rgb pixel, Rgb colour, Rgb background = COLOR_BACKGROUND, float min_alpha = 0.6F,
                             int tolerance = 3);
[[nodiscard]] std::optional<PixelBox> find_text(const Image& image, Rgb colour, int x0, int y0, int x1,
                                                int y1, Rgb background = COLOR_BACKGROUND);

struct WindowSizeHints {
  bool has_min = false;
  bool has_max = false;
  int min_width = 0;
  int min_height = 0;
  int max_width = 0;
  int max_height = 0;
};

// A private X server (Xvfb on a display it picks itself, so parallel tests
// never collide) with openbox as window manager. `dpi` other than 96 is
// published as Xft.dpi, which GLFW reads as the content scale.
class XSession {
 public:
  static std::unique_ptr<XSession> start(int dpi = 96);
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;
  ~XSession();

  [[nodiscard]] const std::string& display_name() const { return display_name_; }

  // The first top-level client window titled `title`, once it is mapped.
  std::optional<unsigned long> wait_for_window(const std::string& title, std::chrono::milliseconds timeout);
  [[nodiscard]] std::optional<Image> capture(unsigned long window);
  [[nodiscard]] std::optional<std::pair<int, int>> window_size(unsigned long window);
  [[nodiscard]] std::string window_title(unsigned long window);
  [[nodiscard]] WindowSizeHints size_hints(unsigned long window);
  // Asks the window manager, as a pager or task bar would (EWMH).
  void request_close(unsigned long window);
  void request_resize(unsigned long window, int width, int height);
  // Waits until `ready` holds for a capture of `window`; returns the last capture.
  template <class Pred>
  std::optional<Image> wait_for_image(unsigned long window, Pred ready, std::chrono::milliseconds timeout);

 private:
  XSession() = default;
  TempDir dir_;
  std::string display_name_;
  ChildProcess xvfb_;
  ChildProcess wm_;
  void* display_ = nullptr;  // Display*
};

template <class Pred>
std::optional<Image> XSession::wait_for_image(unsigned long window, Pred ready,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Image> last;
  while (true) {
    last = capture(window);
    if (last && ready(*last)) {
      return last;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace lv::testing
