#include "app_logic/layout.hpp"

#include <algorithm>
#include <cmath>

namespace lv {
namespace {

constexpr float TOP_GAP_FRACTION = 0.3F;
constexpr float GAP_AFTER_HEADING = 30.0F;
constexpr float GAP_BEFORE_SPINNER = 8.0F;
constexpr float GAP_BEFORE_BAR = 12.0F;
constexpr float GAP_BEFORE_BYTE_LINE = 8.0F;
constexpr float GAP_BEFORE_MESSAGE = 6.0F;
constexpr float GAP_BEFORE_RETRY = 16.0F;
constexpr float FOOTER_BOTTOM_MARGIN = 12.0F;

// A box of size `size` centred horizontally in [left, left + width), at `top`.
Box centred(Size size, float left, float width, float top) {
  return Box{left + (width - size.w) / 2.0F, top, size.w, size.h};
}

// Whole pixels keep text and bar edges crisp.
Box to_pixels(const Box& b, float scale) {
  if (b.w == 0.0F && b.h == 0.0F) {
    return Box{};
  }
  const float x = std::round(b.x * scale);
  const float y = std::round(b.y * scale);
  return Box{x, y, std::round(b.right() * scale) - x, std::round(b.bottom() * scale) - y};
}

void move_down(Box& b, float dy) {
  b.y += dy;
}

}  // namespace

StatusLayout layout_status_window(StatusKind kind, const Measured& m, const ToolkitMetrics& metrics,
                                  float scale) {
  const float spacing = metrics.item_spacing;
  const float area_left = (WINDOW_WIDTH - STATUS_AREA_WIDTH) / 2.0F;
  StatusLayout out;  // in points until the end

  const float top_gap = TOP_GAP_FRACTION * WINDOW_HEIGHT;
  out.heading = centred(m.heading, 0.0F, WINDOW_WIDTH, top_gap);
  const float status_top = out.heading.bottom() + spacing + GAP_AFTER_HEADING;
  out.status_label = centred(m.status_label, area_left, STATUS_AREA_WIDTH, status_top);
  const float after_label = out.status_label.bottom() + spacing;

  const auto place_spinner = [&] {
    out.spinner = centred({metrics.spinner_size, metrics.spinner_size}, area_left, STATUS_AREA_WIDTH,
                          after_label + GAP_BEFORE_SPINNER);
  };
  switch (kind) {
    case StatusKind::CHECKING:
    case StatusKind::LAUNCHING:
      place_spinner();
      break;
    case StatusKind::DOWNLOADING:
      out.bar = centred({BAR_WIDTH, BAR_HEIGHT}, area_left, STATUS_AREA_WIDTH, after_label + GAP_BEFORE_BAR);
      out.byte_line = centred(m.byte_line, area_left, STATUS_AREA_WIDTH,
                              out.bar.bottom() + spacing + GAP_BEFORE_BYTE_LINE);
      break;
    case StatusKind::FAILED: {
      out.message = centred(m.message, area_left, STATUS_AREA_WIDTH, after_label + GAP_BEFORE_MESSAGE);
      const Size retry{std::max(RETRY_MIN_WIDTH, m.retry_label.w + 2.0F * metrics.button_padding_x),
                       std::max(RETRY_MIN_HEIGHT, m.retry_label.h + 2.0F * metrics.button_padding_y)};
      out.retry =
          centred(retry, area_left, STATUS_AREA_WIDTH, out.message.bottom() + spacing + GAP_BEFORE_RETRY);
      break;
    }
  }

  out.footer = centred(m.footer, 0.0F, WINDOW_WIDTH, WINDOW_HEIGHT - FOOTER_BOTTOM_MARGIN - m.footer.h);

  if (kind == StatusKind::FAILED) {
    // The button must end one ordinary spacing above the footer.
    float overflow = out.retry.bottom() + spacing - out.footer.y;
    if (overflow > 0.0F) {
      const float lift = std::min(overflow, top_gap - TOP_GAP_MIN);
      for (Box* b : {&out.heading, &out.status_label, &out.message, &out.retry}) {
        move_down(*b, -lift);
      }
      overflow -= lift;
    }
    if (overflow > 0.0F) {
      // What is left over scrolls inside a shorter message area, which spans
      // the whole status width so the wrapped lines stay centred in it.
      out.message = Box{area_left, out.message.y, STATUS_AREA_WIDTH, out.message.h - overflow};
      out.message_scrolls = true;
      move_down(out.retry, -overflow);
    }
  }

  for (Box* b : {&out.heading, &out.status_label, &out.spinner, &out.bar, &out.byte_line, &out.message,
                 &out.retry, &out.footer}) {
    *b = to_pixels(*b, scale);
  }
  return out;
}

Box progress_fill(const Box& track, float progress) {
  // NaN (a manifest size of 0) shows the empty track; values past either end
  // are clamped rather than painted outside the track.
  const float p = std::isnan(progress) ? 0.0F : std::clamp(progress, 0.0F, 1.0F);
  return Box{track.x, track.y, track.w * p, track.h};
}

int progress_fill_pixels(float track_width, float progress) {
  // Only whole pixels that are done: the bar is full only when the download
  // is. A fill a hair short of a pixel is the single-precision fraction's
  // rounding (0.009375 of 320 is 2.9999998), not a pixel still to come.
  constexpr float ROUNDING_SLACK = 1e-3F;
  return static_cast<int>(
      std::floor(progress_fill(Box{0.0F, 0.0F, track_width, 1.0F}, progress).w + ROUNDING_SLACK));
}

float whole_pixel_progress(float track_width, int fill_pixels) {
  if (track_width <= 0.0F) {
    return 0.0F;
  }
  return static_cast<float>(fill_pixels) / track_width;
}

float progress_track_width(float scale) {
  return layout_status_window(StatusKind::DOWNLOADING, Measured{}, ToolkitMetrics{}, scale).bar.w;
}

RoundedBox progress_track_shape(const Box& track, float rounding) {
  return RoundedBox{track, std::max(0.0F, std::min({rounding, track.w / 2.0F, track.h / 2.0F}))};
}

RoundedBox progress_fill_shape(const Box& track, float progress, float rounding) {
  const float r = progress_track_shape(track, rounding).rounding;
  const Box fill = progress_fill(track, progress);
  if (fill.w >= 2.0F * r) {
    return RoundedBox{fill, r};
  }
  // Each corner's circle (radius w/2) sits r - w/2 inside the track's corner
  // circle (radius r) on the same horizontal line, so the two touch and the
  // fill never leaves the track.
  const float inset = r - fill.w / 2.0F;
  return RoundedBox{Box{fill.x, fill.y + inset, fill.w, fill.h - 2.0F * inset}, fill.w / 2.0F};
}

}  // namespace lv
