#pragma once

#include <memory>

#include "core/failure.hpp"

struct ImFont;
struct ImFontAtlas;

namespace lv {

// The texts of the window, each with its own size and face.
enum class TextStyle { HEADING, STATUS_TEXT, BYTE_LINE, ERROR_TITLE, MESSAGE, RETRY_LABEL, FOOTER };

struct TextFont {
  ImFont* font = nullptr;
  float size_points = 0.0F;  // draw at size_points times the frame's scale
};

// The embedded DejaVu Sans (regular and bold) rasterised once per size the
// window uses. Glyphs: Latin-1; the failure message's face also U+2026 (the
// ellipsis of a message cut short) and U+FFFD, which the toolkit shows there
// for any other character and for bytes that are not UTF-8 (paths in
// messages).
class Fonts {
 public:
  // Builds an atlas of its own with every face and size, rasterised at
  // `pixels_per_point` so text stays crisp on HiDPI screens. Needs no toolkit
  // context and touches no global toolkit state, so it may run on another
  // thread while the window is being created, as long as no toolkit context
  // exists meanwhile. The regular 14-point face is the atlas's first font,
  // so it becomes the toolkit's default.
  [[nodiscard]] static Result<Fonts> build(float pixels_per_point);

  // For ImGui::CreateContext; it must outlive the context.
  [[nodiscard]] ImFontAtlas* atlas() const { return atlas_.get(); }
  [[nodiscard]] float pixels_per_point() const { return pixels_per_point_; }

  [[nodiscard]] TextFont get(TextStyle style) const;

 private:
  struct AtlasDeleter {
    void operator()(ImFontAtlas* atlas) const;
  };

  std::unique_ptr<ImFontAtlas, AtlasDeleter> atlas_;
  float pixels_per_point_ = 1.0F;
  ImFont* regular10_ = nullptr;
  ImFont* regular12_ = nullptr;
  ImFont* regular14_ = nullptr;
  ImFont* bold16_ = nullptr;
  ImFont* bold36_ = nullptr;
};

}  // namespace lv
