/*
 * Builds the pixel checks the window tests share on top of find_colour and find_text. The small
 * predicates only report whether a colour or text shows in a rectangle, leaving the assertion to
 * the caller. expect_frame_around_content and expect_failure_view record gtest failures
 * themselves, and expect_failure_view also returns the boxes it found so a test can click the
 * button or compare positions afterwards.
 */
#include "support/window_pictures.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace lv::test {

// Splits on '\n' with getline, so a last line without a newline is kept and a trailing newline
// adds no empty line; empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    out.push_back(line);
  }
  return out;
}

// A missing box and a box with too few pixels both give false; with the default min_count of 1,
// one matching pixel is enough.
bool has(const Image& img, Rgb colour, int x0, int y0, int x1, int y1, int min_count) {
  const auto box = find_colour(img, colour, x0, y0, x1, y1);
  return box && box->count >= min_count;
}

bool has_text(const Image& img, Rgb colour, int x0, int y0, int x1, int y1, int min_count) {
  const auto box = find_text(img, colour, x0, y0, x1, y1);
  return box && box->count >= min_count;
}

// The width test rejects a capture of another size or scale before any search; at s = 2 the label
// row is y 300 to 340 and the spinner box is x 370 to 430, y 352 to 404, needing 5 pixels.
bool shows_busy(const Image& i, Rgb label, int s) {
  return i.width == 400 * s && has_text(i, label, 20 * s, 150 * s, 380 * s, 170 * s) &&
         has_text(i, SPINNER_WHITE, 185 * s, 176 * s, 215 * s, 202 * s, 5);
}

// The ASSERTs return from this void function on a size mismatch, so the corner reads and the bands
// below never run on a capture of another size.
void expect_frame_around_content(const Image& img, int s) {
  ASSERT_EQ(img.width, 400 * s);
  ASSERT_EQ(img.height, 280 * s);
  EXPECT_TRUE(near(img.at(2 * s, 2 * s), COLOR_BACKGROUND));
  EXPECT_TRUE(near(img.at(img.width - 3 * s, img.height - 3 * s), COLOR_BACKGROUND));

  // Searching only the top 140 points keeps the footer from being taken for the heading; at s = 1
  // it must lie within y 84 to 120 and be centred within 2 pixels of x 200.
  const auto heading = find_text(img, COLOR_TEXT, 0, 0, img.width, 140 * s);
  ASSERT_TRUE(heading.has_value()) << "no heading";
  EXPECT_GE(heading->top, 84 * s);
  EXPECT_LE(heading->bottom, 120 * s);
  EXPECT_NEAR((heading->left + heading->right) / 2.0, img.width / 2.0, 2.0 * s);
  EXPECT_GT(heading->right - heading->left, 150 * s);  // 36-point bold capitals, not a small font

  // The footer band starts at 240 points; its lower edge must sit 12 to 16 points above the
  // bottom, i.e. 264 to 268 of 280 at s = 1.
  const auto footer = find_text(img, COLOR_FOOTER, 0, 240 * s, img.width, img.height);
  ASSERT_TRUE(footer.has_value()) << "no footer";
  EXPECT_LE(footer->bottom, 268 * s);  // lower edge 12 points above the bottom
  EXPECT_GE(footer->bottom, 264 * s);
  EXPECT_GE(footer->top, 256 * s);
  EXPECT_NEAR((footer->left + footer->right) / 2.0, img.width / 2.0, 2.0 * s);
  // Nothing below the footer.
  EXPECT_FALSE(find_text(img, COLOR_FOOTER, 0, 269 * s, img.width, img.height).has_value());
}

std::optional<FailureView> expect_failure_view(const Image& failed) {
  // The bounds are fixed pixels of 400 x 280, so these checks hold only at scale 1.
  const auto title = find_text(failed, COLOR_ERROR, 0, 0, 400, 280);
  const auto button = find_colour(failed, COLOR_ACCENT, 0, 0, 400, 280);
  const auto footer = find_text(failed, COLOR_FOOTER, 0, 240, 400, 280);
  // All three are checked before any comparison, since each later line dereferences them; the
  // message names every part that is missing.
  if (!title || !button || !footer) {
    ADD_FAILURE() << "missing:" << (title ? "" : " the title") << (button ? "" : " the button")
                  << (footer ? "" : " the footer");
    return std::nullopt;
  }
  EXPECT_NEAR((title->left + title->right) / 2.0, 200.0, 2.0);
  EXPECT_NEAR(button->right - button->left, 100, 1);
  EXPECT_NEAR(button->bottom - button->top, 36, 1);
  EXPECT_NEAR((button->left + button->right) / 2.0, 200.0, 1.0);
  EXPECT_LE(button->bottom, footer->top);
  // The label is sought only inside the button's box, so white text elsewhere in the window does
  // not count.
  const auto label = find_text(failed, COLOR_BUTTON_TEXT, button->left, button->top, button->right,
                               button->bottom, COLOR_ACCENT);
  if (!label) {
    ADD_FAILURE() << "no white \"Retry\" on the button";
    return std::nullopt;
  }
  return FailureView{*title, *button, *label, *footer};
}

}  // namespace lv::test
