#pragma once

#include <optional>

#include "app/fonts.hpp"

struct GLFWwindow;

namespace lv {

// Toolkit units per point, and the factor the fonts are rasterised at. On X11
// a window's units are pixels, so both are the monitor's content scale.
struct Scales {
  float units_per_point = 1.0F;
  float pixels_per_point = 1.0F;
  float pixels_per_unit = 1.0F;
  bool operator==(const Scales&) const = default;
};

// The scales of `window` as it is now.
[[nodiscard]] Scales window_scales(GLFWwindow* window);

// The toolkit's sizes and text scale for `s`. The style starts from the
// toolkit's defaults, which are in pixels of a scale of 1.
void apply_scales(const Scales& s);

// A Wayland window learns its scale only once the compositor has put it on
// an output, after its first frame, and it changes when the window goes to an
// output of another scale. Then the fonts are rasterised anew, so text stays
// crisp instead of being stretched. Called between frames; the old fonts go
// once the toolkit refers to the new ones. A failed build keeps the old ones.
// Returns whether the scale changed: the picture must then be drawn anew,
// whatever the status shows.
bool follow_scale_change(GLFWwindow* window, Scales& current, std::optional<Fonts>& fonts);

// The content scale a window will get, known before it exists: on X11 every
// window has the display's scale. Elsewhere it is a guess that the font
// builder checks.
[[nodiscard]] float expected_pixels_per_point();

}  // namespace lv
