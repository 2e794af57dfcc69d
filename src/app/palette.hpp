#pragma once

#include <cstdint>

namespace lv {

// An opaque colour, 8 bits per channel.
struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// The window's whole palette. The accent is used twice (bar fill, button
// fill) on purpose: one brand colour for "something is happening / act here".
inline constexpr Rgb COLOR_BACKGROUND{15, 15, 20};
inline constexpr Rgb COLOR_TEXT{230, 230, 240};
inline constexpr Rgb COLOR_TEXT_DIM{140, 140, 160};
inline constexpr Rgb COLOR_TRACK{35, 35, 45};
inline constexpr Rgb COLOR_ACCENT{37, 99, 235};
inline constexpr Rgb COLOR_ERROR{239, 68, 68};
inline constexpr Rgb COLOR_FOOTER{60, 60, 70};
inline constexpr Rgb COLOR_BUTTON_TEXT{255, 255, 255};

}  // namespace lv
