#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/image.hpp"

// What the window tests look for in a capture of the window, the same under
// X and under Wayland. Positions are the layout's points times the scale `s`.
namespace lv::test {

inline constexpr Rgb SPINNER_WHITE{255, 255, 255};  // the toolkit's default text colour

[[nodiscard]] std::vector<std::string> lines_of(const std::string& text);

// At least `min_count` pixels near `colour` (of text in `colour`) in the rectangle.
[[nodiscard]] bool has(const Image& img, Rgb colour, int x0, int y0, int x1, int y1, int min_count = 1);
[[nodiscard]] bool has_text(const Image& img, Rgb colour, int x0, int y0, int x1, int y1, int min_count = 10);

// Checking / Launching: the label's row and the spinner under it.
[[nodiscard]] bool shows_busy(const Image& i, Rgb label, int s);

// A window of 400 x 280 points: background around the content, heading and
// footer where the layout puts them (gtest expectations).
void expect_frame_around_content(const Image& img, int s);

// The failure view of a 400 x 280 window at scale 1: the error title
// centred, the 100 x 36 accent button centred above the footer, its white
// label inside it (gtest expectations). The boxes found; nullopt (and a
// failure) when one of them is missing.
struct FailureView {
  PixelBox title;
  PixelBox button;
  PixelBox label;
  PixelBox footer;
};
std::optional<FailureView> expect_failure_view(const Image& failed);

}  // namespace lv::test
