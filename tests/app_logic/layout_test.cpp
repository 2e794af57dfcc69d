#include "app_logic/layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

namespace lv {
namespace {

// Text sizes in points, as the real fonts give them roughly.
Measured sample_measured(const UpdateStatus& status, float message_lines = 0) {
  Measured m;
  m.heading = {200, 36};
  m.status_label = {150, std::holds_alternative<Failed>(status) ? 16.0F : 14.0F};  // "Error" is 16 points
  m.byte_line = {100, 12};
  m.message = {300, 12 * message_lines};
  m.retry_label = {35, 14};
  m.footer = {110, 10};
  return m;
}

std::string describe(const Box& b) {
  return std::to_string(b.x) + "," + std::to_string(b.y) + " " + std::to_string(b.w) + "x" +
         std::to_string(b.h);
}

#define EXPECT_BOX(actual, expected) EXPECT_EQ(actual, expected) << describe(actual)

TEST(Layout, PositionsPerVariantAndScale) {
  struct Case {
    const char* name;
    UpdateStatus status;
    float message_lines;
    float scale;
    Box heading, status_label, spinner, bar, byte_line, message, retry, footer;
    bool scrolls;
  };
  // One case a row; the boxes in the order of the struct: heading, status
  // label, spinner, bar, byte line, message, retry, footer.
  // clang-format off
  const Case CASES[] = {
      // Heading 0.3 x 280 = 84 below the top; status area 36 + 4 + 30 under it;
      // footer's lower edge 12 above the bottom.
      {"checking", Checking{}, 0, 1.0F,
       {100, 84, 200, 36},   {125, 154, 150, 14},  {191, 180, 18, 18},   {},                   {},                   {},                   {},                   {145, 258, 110, 10},  false},
      {"launching", Launching{}, 0, 1.0F,
       {100, 84, 200, 36},   {125, 154, 150, 14},  {191, 180, 18, 18},   {},                   {},                   {},                   {},                   {145, 258, 110, 10},  false},
      // Bar: 320 x 10 centred (40..360), 4 + 12 under the label; byte line 4 + 8 under the bar.
      {"downloading", Downloading{}, 0, 1.0F,
       {100, 84, 200, 36},   {125, 154, 150, 14},  {},                   {40, 184, 320, 10},   {150, 206, 100, 12},  {},                   {},                   {145, 258, 110, 10},  false},
      {"downloading at scale 2", Downloading{}, 0, 2.0F,
       {200, 168, 400, 72},  {250, 308, 300, 28},  {},                   {80, 368, 640, 20},   {300, 412, 200, 24},  {},                   {},                   {290, 516, 220, 20},  false},
      // Failed: "Error", 4 + 6, message, 4 + 16, button 100 x 36 (its minimum).
      {"failed, one line", Failed{}, 1, 1.0F,
       {100, 84, 200, 36},   {125, 154, 150, 16},  {},                   {},                   {},                   {50, 180, 300, 12},   {150, 212, 100, 36},  {145, 258, 110, 10},  false},
      {"failed, one line, scale 2", Failed{}, 1, 2.0F,
       {200, 168, 400, 72},  {250, 308, 300, 32},  {},                   {},                   {},                   {100, 360, 600, 24},  {300, 424, 200, 72},  {290, 516, 220, 20},  false},
      // Two lines would push the button into the footer: the gap above the
      // heading gives up 6 points.
      {"failed, two lines", Failed{}, 2, 1.0F,
       {100, 78, 200, 36},   {125, 148, 150, 16},  {},                   {},                   {},                   {50, 174, 300, 24},   {150, 218, 100, 36},  {145, 258, 110, 10},  false},
      // Seven lines take 66 of the 72 points the gap can give; more than 90
      // points of text scroll in a 90-point area, the button above the footer.
      {"failed, seven lines", Failed{}, 7, 1.0F,
       {100, 18, 200, 36},   {125, 88, 150, 16},   {},                   {},                   {},                   {50, 114, 300, 84},   {150, 218, 100, 36},  {145, 258, 110, 10},  false},
      {"failed, twenty lines", Failed{}, 20, 1.0F,
       {100, 12, 200, 36},   {125, 82, 150, 16},   {},                   {},                   {},                   {20, 108, 360, 90},   {150, 218, 100, 36},  {145, 258, 110, 10},  true},
      // Fractional scales land on whole pixels.
      {"checking at scale 1.5", Checking{}, 0, 1.5F,
       {150, 126, 300, 54},  {188, 231, 225, 21},  {287, 270, 27, 27},   {},                   {},                   {},                   {},                   {218, 387, 165, 15},  false},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const StatusLayout l =
        layout_status_window(c.status, sample_measured(c.status, c.message_lines), ToolkitMetrics{}, c.scale);
    EXPECT_BOX(l.heading, c.heading);
    EXPECT_BOX(l.status_label, c.status_label);
    EXPECT_BOX(l.spinner, c.spinner);
    EXPECT_BOX(l.bar, c.bar);
    EXPECT_BOX(l.byte_line, c.byte_line);
    EXPECT_BOX(l.message, c.message);
    EXPECT_BOX(l.retry, c.retry);
    EXPECT_BOX(l.footer, c.footer);
    EXPECT_EQ(l.message_scrolls, c.scrolls);
  }
}

TEST(Layout, RetryAndFooterStayOnScreenForAnyMessageLength) {
  for (const float scale : {1.0F, 2.0F}) {
    for (int lines = 0; lines <= 60; ++lines) {
      SCOPED_TRACE(std::to_string(lines) + " lines at scale " + std::to_string(scale));
      const StatusLayout l = layout_status_window(
          Failed{}, sample_measured(Failed{}, static_cast<float>(lines)), ToolkitMetrics{}, scale);
      EXPECT_GE(l.heading.y, TOP_GAP_MIN * scale);
      EXPECT_LE(l.message.bottom(), l.retry.y);
      EXPECT_LE(l.retry.bottom() + 4 * scale, l.footer.y);
      EXPECT_EQ(l.footer.bottom(), (WINDOW_HEIGHT - 12) * scale);
      EXPECT_EQ(l.retry.w, RETRY_MIN_WIDTH * scale);
      EXPECT_EQ(l.retry.h, RETRY_MIN_HEIGHT * scale);
      const float text_height = 12.0F * static_cast<float>(lines);
      EXPECT_EQ(l.message.h, std::min(text_height, 90.0F) * scale);
      EXPECT_EQ(l.message_scrolls, text_height > 90.0F);
    }
  }
}

TEST(Layout, RetryGrowsForALongLabel) {
  Measured m = sample_measured(Failed{}, 1);
  m.retry_label = {120, 40};
  const StatusLayout l = layout_status_window(Failed{}, m, ToolkitMetrics{}, 1.0F);
  EXPECT_EQ(l.retry.w, 128);  // label + 2 x 4 padding
  EXPECT_EQ(l.retry.h, 46);   // label + 2 x 3 padding
}

TEST(Layout, ProgressFillIsClampedToTheTrack) {
  const Box track{40, 184, 320, 10};
  constexpr float INF = std::numeric_limits<float>::infinity();
  struct Case {
    float progress;
    float width;
  };
  const Case CASES[] = {
      {0.0F, 0},   {0.25F, 80}, {0.5F, 160},
      {1.0F, 320}, {1.5F, 320}, {-0.2F, 0},
      {INF, 320},  {-INF, 0},   {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.progress);
    const Box fill = progress_fill(track, c.progress);
    EXPECT_EQ(fill.x, track.x);
    EXPECT_EQ(fill.y, track.y);
    EXPECT_EQ(fill.h, track.h);
    EXPECT_EQ(fill.w, c.width);
  }
}

// The bar is painted with the progress of its whole pixels: painted back
// onto the track, that fills exactly those pixels, at every scale's width;
// a track with no width (a scale of 0) is painted empty, never with NaN.
TEST(Layout, WholePixelProgressFillsExactlyItsPixels) {
  struct Case {
    float track_width;
    int pixels;
    float fill;
  };
  const Case CASES[] = {
      {320, 0, 0}, {320, 1, 1},     {320, 160, 160}, {320, 319, 319}, {320, 320, 320},
      {400, 3, 3}, {480, 479, 479}, {0, 0, 0},       {0, 5, 0},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(testing::Message() << c.track_width << " " << c.pixels);
    const float progress = whole_pixel_progress(c.track_width, c.pixels);
    EXPECT_FALSE(std::isnan(progress));
    EXPECT_FLOAT_EQ(progress_fill(Box{0, 0, c.track_width, 10}, progress).w, c.fill);
  }
}

// Whether (px, py) lies in `s`, allowing for float rounding.
bool inside(const RoundedBox& s, float px, float py) {
  const Box& b = s.box;
  const float r = s.rounding;
  const float cx = std::clamp(px, b.x + r, b.right() - r);
  const float cy = std::clamp(py, b.y + r, b.bottom() - r);
  return std::hypot(px - cx, py - cy) <= r + 1e-3F;
}

// Whether the outline of `inner`, sampled finely along its corner arcs (its
// straight edges join them), lies in `outer`.
bool lies_in(const RoundedBox& inner, const RoundedBox& outer) {
  const Box& b = inner.box;
  const float r = inner.rounding;
  const float centres[4][2] = {{b.x + r, b.y + r},
                               {b.right() - r, b.y + r},
                               {b.right() - r, b.bottom() - r},
                               {b.x + r, b.bottom() - r}};
  constexpr int STEPS = 64;
  for (int corner = 0; corner < 4; ++corner) {
    for (int i = 0; i <= STEPS; ++i) {
      const double angle = (corner + 2) * M_PI / 2 + (M_PI / 2) * i / STEPS;
      if (!inside(outer, centres[corner][0] + r * static_cast<float>(std::cos(angle)),
                  centres[corner][1] + r * static_cast<float>(std::sin(angle)))) {
        return false;
      }
    }
  }
  return true;
}

std::string describe(const RoundedBox& s) {
  return describe(s.box) + " r" + std::to_string(s.rounding);
}

TEST(Layout, ProgressFillShapeAtTinyAndOrdinaryFractions) {
  const Box track{40, 184, 320, 10};
  struct Case {
    const char* name;
    float progress;
    RoundedBox fill;
  };
  const Case CASES[] = {
      {"nothing", 0.0F, {{40, 189, 0, 0}, 0}},
      {"one pixel: a disc touching the track's left end", 1.0F / 320, {{40, 188.5F, 1, 1}, 0.5F}},
      {"96 KB of 12.0 MB", 98304.0F / 12582912.0F, {{40, 187.75F, 2.5F, 2.5F}, 1.25F}},
      {"three pixels", 3.0F / 320, {{40, 187.5F, 3, 3}, 1.5F}},
      {"as wide as the track is high", 10.0F / 320, {{40, 184, 10, 10}, 5}},
      {"half", 0.5F, {{40, 184, 160, 10}, 5}},
      {"full", 1.0F, {{40, 184, 320, 10}, 5}},
  };
  EXPECT_EQ(progress_track_shape(track, 5), (RoundedBox{track, 5}));
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const RoundedBox got = progress_fill_shape(track, c.progress, 5);
    EXPECT_EQ(got, c.fill) << describe(got);
  }
  // A radius past half the height is what the track can show, no more.
  EXPECT_EQ(progress_track_shape(track, 8).rounding, 5);
  EXPECT_EQ(progress_fill_shape(track, 0.5F, 8), (RoundedBox{{40, 184, 160, 10}, 5}));
}

TEST(Layout, ProgressFillStaysInsideTheTrackAtEveryFraction) {
  struct Case {
    const char* name;
    Box track;
    float rounding;
  };
  const Case CASES[] = {
      {"scale 1", {40, 184, 320, 10}, 5},
      {"scale 1.5", {60, 276, 480, 15}, 7.5F},
      {"scale 2", {80, 368, 640, 20}, 10},
      {"corners smaller than half the height", {0, 0, 100, 30}, 5},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const RoundedBox track = progress_track_shape(c.track, c.rounding);
    constexpr int STEPS = 3200;
    for (int i = 0; i <= STEPS; ++i) {
      const float progress = static_cast<float>(i) / STEPS;
      const RoundedBox fill = progress_fill_shape(c.track, progress, c.rounding);
      const float width = progress_fill(c.track, progress).w;
      // The right edge where the fraction puts it, the corners no rounder
      // than the fill is wide or high, and the whole outline in the track.
      const bool ok = fill.box.x == c.track.x && std::abs(fill.box.right() - (c.track.x + width)) < 1e-3F &&
                      fill.rounding <= fill.box.w / 2 + 1e-4F && fill.rounding <= fill.box.h / 2 + 1e-4F &&
                      lies_in(fill, track);
      if (!ok) {
        ADD_FAILURE() << "progress " << progress << ": " << describe(fill);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace lv
