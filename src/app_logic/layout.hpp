#pragma once

#include "app_logic/status_kind.hpp"
#include "status/update_status.hpp"

namespace lv {

// The window's fixed geometry, in points (device-independent units).
inline constexpr float WINDOW_WIDTH = 400.0F;
inline constexpr float WINDOW_HEIGHT = 280.0F;
inline constexpr float STATUS_AREA_WIDTH = 360.0F;  // failure messages wrap at this width
inline constexpr float BAR_WIDTH = 320.0F;
inline constexpr float BAR_HEIGHT = 10.0F;
inline constexpr float BAR_ROUNDING = 5.0F;
inline constexpr float RETRY_MIN_WIDTH = 100.0F;
inline constexpr float RETRY_MIN_HEIGHT = 36.0F;
inline constexpr float RETRY_ROUNDING = 4.0F;

// Text sizes in points.
inline constexpr float HEADING_SIZE = 36.0F;
inline constexpr float STATUS_TEXT_SIZE = 14.0F;
inline constexpr float BYTE_LINE_SIZE = 12.0F;
inline constexpr float ERROR_TITLE_SIZE = 16.0F;
inline constexpr float MESSAGE_SIZE = 12.0F;
inline constexpr float RETRY_LABEL_SIZE = 14.0F;
inline constexpr float FOOTER_SIZE = 10.0F;

struct Size {
  float w = 0.0F;
  float h = 0.0F;
  bool operator==(const Size&) const = default;
};

struct Box {
  float x = 0.0F;
  float y = 0.0F;
  float w = 0.0F;
  float h = 0.0F;
  [[nodiscard]] float right() const { return x + w; }
  [[nodiscard]] float bottom() const { return y + h; }
  bool operator==(const Box&) const = default;
};

// What the drawing code measured with the real fonts, in points. Only the
// entries the variant shows matter; `message` is the failure text already
// wrapped at STATUS_AREA_WIDTH.
struct Measured {
  Size heading;
  Size status_label;  // "Checking for updates...", "Updating launcher...", "Launching..." or "Error"
  Size byte_line;
  Size message;
  Size retry_label;
  Size footer;
};

// The toolkit's defaults that the layout builds on, in points.
struct ToolkitMetrics {
  float item_spacing = 4.0F;      // ordinary gap between consecutive items
  float button_padding_x = 4.0F;  // label to button edge
  float button_padding_y = 3.0F;
  float spinner_size = 18.0F;
};

// Where everything goes, in pixels (points times the scale, whole pixels).
// Boxes of items the variant does not show are left empty.
struct StatusLayout {
  Box heading;
  Box status_label;
  Box spinner;    // Checking, Launching
  Box bar;        // Downloading: the reserved rectangle, also the track
  Box byte_line;  // Downloading
  Box message;    // Failed: the visible part of the message area
  bool message_scrolls = false;
  Box retry;  // Failed
  Box footer;
};

// The heading sits 0.3 of the height below the top, the status area 30
// points under it, the footer's lower edge 12 points above the bottom. A
// failure message too tall for the space between first takes room from the
// gap above the heading (down to TOP_GAP_MIN) and then scrolls, so "Retry"
// and the footer always stay on screen.
inline constexpr float TOP_GAP_MIN = 12.0F;
// Only which view shows matters here: the texts it shows arrive measured in
// `measured`.
[[nodiscard]] StatusLayout layout_status_window(StatusKind kind, const Measured& measured,
                                                const ToolkitMetrics& metrics, float scale);
[[nodiscard]] inline StatusLayout layout_status_window(const UpdateStatus& status, const Measured& measured,
                                                       const ToolkitMetrics& metrics, float scale) {
  return layout_status_window(kind_of(status), measured, metrics, scale);
}

// The filled part of the bar: the track's left, top and bottom, and a width
// of the track's times `progress` clamped to 0..1 (NaN: nothing filled).
[[nodiscard]] Box progress_fill(const Box& track, float progress);

// The whole pixels of a track `track_width` pixels wide that `progress`
// fills (NaN and values past either end as progress_fill treats them): the
// bar only changes on screen when this count does, and it decides whether a
// frame is worth drawing.
[[nodiscard]] int progress_fill_pixels(float track_width, float progress);
// The progress the bar is painted with: `fill_pixels` whole pixels of a
// track `track_width` pixels wide (none of a track with no width).
[[nodiscard]] float whole_pixel_progress(float track_width, int fill_pixels);

// The progress bar's track width in pixels at `scale` (it does not depend on
// what the texts measure).
[[nodiscard]] float progress_track_width(float scale);

// A box with all four corners rounded by `rounding`.
struct RoundedBox {
  Box box;
  float rounding = 0.0F;
  bool operator==(const RoundedBox&) const = default;
};

// The track as painted: its corner radius never more than half its width or
// height, so the shape is exactly what the numbers say.
[[nodiscard]] RoundedBox progress_track_shape(const Box& track, float rounding);

// The fill as painted, inside the track's shape at every fraction. From the
// width of the track's corners on it is progress_fill with the track's
// rounding. Narrower, it is as wide as progress_fill but shorter, with
// corners of half its width that touch the track's corner arcs from inside
// (a disc of its width on a track rounded at half its height), so a tiny
// fraction shows as a small rounded mark in the track's end instead of a
// square sliver over its rounded corners.
[[nodiscard]] RoundedBox progress_fill_shape(const Box& track, float progress, float rounding);

}  // namespace lv
