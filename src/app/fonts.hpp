#pragma once

#include "core/failure.hpp"

struct ImFont;

namespace lv {

// The texts of the window, each with its own size and face.
enum class TextStyle { Heading, StatusText, ByteLine, ErrorTitle, Message, RetryLabel, Footer };

struct TextFont {
  ImFont* font = nullptr;
  float size_points = 0.0F;  // draw at size_points times the frame's scale
};

// The embedded DejaVu Sans (regular and bold) rasterised once per size the
// window uses. Glyphs: Latin-1; the failure message's face also U+FFFD,
// which the toolkit shows there for any other character and for bytes that
// are not UTF-8 (paths in messages).
class Fonts {
 public:
  // Adds every face and size to the current toolkit context's font atlas,
  // rasterised at `pixels_per_point` so text stays crisp on HiDPI screens.
  // The regular 14-point face becomes the toolkit's default font.
  [[nodiscard]] static Result<Fonts> load(float pixels_per_point);

  [[nodiscard]] TextFont get(TextStyle style) const;

 private:
  ImFont* regular10_ = nullptr;
  ImFont* regular12_ = nullptr;
  ImFont* regular14_ = nullptr;
  ImFont* bold16_ = nullptr;
  ImFont* bold36_ = nullptr;
};

}  // namespace lv
