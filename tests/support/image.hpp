#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/palette.hpp"

// Looking at what the window drew: a capture as the display server holds it
// (X or Wayland), and the tests' ways of finding colours and text in it. The
// colours are the window's own palette.
namespace lv::test {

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

  [[nodiscard]] bool empty() const { return count == 0; }
  [[nodiscard]] int width() const { return right - left; }
  [[nodiscard]] int height() const { return bottom - top; }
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

// Captures with `capture` (a nullopt when it could not) until `ready` holds
// for one or `timeout` has passed; the last capture either way.
template <class Capture, class Pred>
std::optional<Image> capture_until(Capture capture, Pred ready, std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::optional<Image> last = capture();
    if ((last && ready(*last)) || std::chrono::steady_clock::now() >= deadline) {
      return last;
    }
    std::this_thread::sleep_for(interval);
  }
}

// Pixels exactly `colour` in the whole image, and the box around them
// (empty when there are none).
[[nodiscard]] long count_exact(const Image& image, Rgb colour);
[[nodiscard]] PixelBox bounds_exact(const Image& image, Rgb colour);

// Parses a binary 8-bit PPM (P6), as grim and ImageMagick write it.
[[nodiscard]] std::optional<Image> parse_ppm(const std::string& data);

}  // namespace lv::test
