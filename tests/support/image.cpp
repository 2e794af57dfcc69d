/*
 * Finds colours and antialiased text in captured window images, and converts images to and from
 * binary PPM. find_colour, find_text and bounds_exact all go through find_pixels, which scans a
 * search rectangle clipped to the image and grows a box around the pixels a predicate accepts.
 * text_like is that predicate for text: it judges a pixel by how far it has blended from the
 * background toward the colour.
 */
#include "support/image.hpp"

#include "support/files.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace lv::test {
namespace {

template <class Match>
std::optional<PixelBox> find_pixels(const Image& image, int x0, int y0, int x1, int y1, Match match) {
  std::optional<PixelBox> box;
  // The loops clip the search rectangle to the image, so corners such as (-5, -5, 10000, 10000)
  // scan the whole image without reading outside it.
  for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x) {
      if (!match(image.at(x, y))) {
        continue;
      }
      if (!box) {
        // right and bottom are exclusive, so a first match at (3, 7) starts the 1 by 1 box (3, 7,
        // 4, 8), and count is raised for it just below.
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
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (const Rgb& p : pixels) {
    ppm += static_cast<char>(p.r);
    ppm += static_cast<char>(p.g);
    ppm += static_cast<char>(p.b);
  }
  // Any write failure becomes false, and its details are dropped.
  return write_file(path, ppm).has_value();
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
  // Example on a black background with colour (200, 100, 50): red moves most, so pixel (150, 75,
  // 38) gives alpha 0.75, and each channel lies within tolerance 3 of its expected 150, 75 and
  // 37.5, so the pixel matches.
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

long count_exact(const Image& image, Rgb colour) {
  return static_cast<long>(std::count(image.pixels.begin(), image.pixels.end(), colour));
}

PixelBox bounds_exact(const Image& image, Rgb colour) {
  return find_colour(image, colour, 0, 0, image.width, image.height, 0).value_or(PixelBox{});
}

std::optional<Image> parse_ppm(const std::string& data) {
  // "P6\n<w> <h>\n<max>\n" then binary RGB.
  std::istringstream in(data);
  std::string magic;
  int w = 0;
  int h = 0;
  int max = 0;
  in >> magic >> w >> h >> max;
  if (magic != "P6" || w <= 0 || h <= 0 || max != 255 || !in) {
    return std::nullopt;
  }
  // tellg sits just after the max value, and the + 1 skips the single whitespace byte that ends
  // the header; a 2 by 1 image therefore needs offset + 6 bytes.
  const auto offset = static_cast<std::size_t>(in.tellg()) + 1;
  const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  if (data.size() < offset + count * 3) {
    return std::nullopt;
  }
  Image image;
  image.width = w;
  image.height = h;
  image.pixels.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset + i * 3);
    image.pixels.push_back(Rgb{p[0], p[1], p[2]});
  }
  return image;
}

}  // namespace lv::test
