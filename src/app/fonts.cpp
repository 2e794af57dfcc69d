#include "app/fonts.hpp"

#include <imgui.h>

#include "app_logic/layout.hpp"

extern "C" {
extern const unsigned char lv_font_regular_data[];
extern const unsigned char lv_font_regular_end[];
extern const unsigned char lv_font_bold_data[];
extern const unsigned char lv_font_bold_end[];
}

namespace lv {
namespace {

// Latin-1 for every face. The replacement character only where arbitrary
// text is shown (the failure message, e.g. a path that is not UTF-8): the
// toolkit sizes a face's glyph index up to its highest character, so U+FFFD
// costs some hundred kilobytes per face at start-up. The fixed texts of the
// other faces are ASCII. The message face also has the ellipsis that ends a
// message cut short (one glyph more: its index already reaches U+FFFD).
constexpr ImWchar LATIN1[] = {0x0020, 0x00FF, 0};
constexpr ImWchar LATIN1_AND_REPLACEMENT[] = {0x0020, 0x00FF, 0x2026, 0x2026, 0xFFFD, 0xFFFD, 0};

ImFont* add_font(ImFontAtlas& atlas, const unsigned char* begin, const unsigned char* end, float size_pixels,
                 const ImWchar* ranges) {
  ImFontConfig config;
  // Told it owns the bytes, the atlas keeps the pointer; told otherwise, it
  // would copy the whole file for every face (3.7 MB for the five faces,
  // every page of both files touched) and keep the copies for as long as it
  // lives. It only reads them while building; ForgetFontFiles takes the
  // pointers back before anything could free them.
  config.FontDataOwnedByAtlas = true;
  // Each face is rasterised at the exact pixel size it is drawn at and every
  // text starts on a whole pixel, so horizontal oversampling would only make
  // the atlas three times larger (slower to build and to upload at start-up).
  config.OversampleH = 1;
  config.OversampleV = 1;
  config.PixelSnapH = true;
  // The toolkit's API takes a mutable pointer but only reads the data.
  void* data = const_cast<unsigned char*>(begin);
  return atlas.AddFontFromMemoryTTF(data, static_cast<int>(end - begin), size_pixels, &config, ranges);
}

// Once the atlas is built (or failed to build) it needs the font files no
// more: the pointers into the binary's read-only data are taken back, so the
// atlas never frees them, and its build inputs go. A later build of this
// atlas would have no faces; the window never rebuilds an atlas, it makes a
// new one.
struct ForgetFontFiles {
  ImFontAtlas& atlas;
  explicit ForgetFontFiles(ImFontAtlas& a) : atlas(a) {}
  ForgetFontFiles(const ForgetFontFiles&) = delete;
  ForgetFontFiles& operator=(const ForgetFontFiles&) = delete;
  ~ForgetFontFiles() {
    for (ImFontConfig& config : atlas.ConfigData) {
      config.FontData = nullptr;
      config.FontDataOwnedByAtlas = false;
    }
    atlas.ClearInputData();
  }
};

}  // namespace

void Fonts::AtlasDeleter::operator()(ImFontAtlas* atlas) const {
  IM_DELETE(atlas);
}

Result<Fonts> Fonts::build(float pixels_per_point) {
  Fonts fonts;
  fonts.atlas_.reset(IM_NEW(ImFontAtlas)());
  fonts.pixels_per_point_ = pixels_per_point;
  ImFontAtlas& atlas = *fonts.atlas_;
  const ForgetFontFiles forget{atlas};
  const auto regular = [&](float points, const ImWchar* ranges = LATIN1) {
    return add_font(atlas, lv_font_regular_data, lv_font_regular_end, points * pixels_per_point, ranges);
  };
  const auto bold = [&](float points) {
    return add_font(atlas, lv_font_bold_data, lv_font_bold_end, points * pixels_per_point, LATIN1);
  };
  // The first font added is the toolkit's default (the button label's).
  fonts.regular14_ = regular(STATUS_TEXT_SIZE);
  fonts.regular12_ = regular(MESSAGE_SIZE, LATIN1_AND_REPLACEMENT);
  fonts.regular10_ = regular(FOOTER_SIZE);
  fonts.bold16_ = bold(ERROR_TITLE_SIZE);
  fonts.bold36_ = bold(HEADING_SIZE);
  for (const ImFont* f :
       {fonts.regular14_, fonts.regular12_, fonts.regular10_, fonts.bold16_, fonts.bold36_}) {
    if (f == nullptr) {
      return std::unexpected(fail("Cannot load the embedded font"));
    }
  }
  if (!atlas.Build()) {
    return std::unexpected(fail("Cannot build the font atlas"));
  }
  return fonts;
}

TextFont Fonts::get(TextStyle style) const {
  switch (style) {
    case TextStyle::HEADING:
      return {bold36_, HEADING_SIZE};
    case TextStyle::STATUS_TEXT:
      return {regular14_, STATUS_TEXT_SIZE};
    case TextStyle::BYTE_LINE:
      return {regular12_, BYTE_LINE_SIZE};
    case TextStyle::ERROR_TITLE:
      return {bold16_, ERROR_TITLE_SIZE};
    case TextStyle::MESSAGE:
      return {regular12_, MESSAGE_SIZE};
    case TextStyle::RETRY_LABEL:
      return {regular14_, RETRY_LABEL_SIZE};
    case TextStyle::FOOTER:
      return {regular10_, FOOTER_SIZE};
  }
  return {regular14_, STATUS_TEXT_SIZE};
}

}  // namespace lv
