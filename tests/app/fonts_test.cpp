#include "app/fonts.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <thread>

#include "app_logic/layout.hpp"

namespace lv {
namespace {

constexpr TextStyle ALL_STYLES[] = {TextStyle::HEADING,     TextStyle::STATUS_TEXT, TextStyle::BYTE_LINE,
                                    TextStyle::ERROR_TITLE, TextStyle::MESSAGE,     TextStyle::RETRY_LABEL,
                                    TextStyle::FOOTER};

// The shell builds the fonts on a thread of its own before any toolkit
// context exists; a build that reached for the context would crash here.
TEST(Fonts, BuildWithoutToolkitContextAtEachScale) {
  ASSERT_EQ(ImGui::GetCurrentContext(), nullptr);
  for (const float scale : {1.0F, 1.5F, 2.0F}) {
    SCOPED_TRACE(scale);
    Result<Fonts> fonts = Fonts::build(scale);
    ASSERT_TRUE(fonts) << fonts.error().message;
    EXPECT_EQ(fonts->pixels_per_point(), scale);
    ImFontAtlas* atlas = fonts->atlas();
    ASSERT_NE(atlas, nullptr);
    EXPECT_TRUE(atlas->IsBuilt());
    for (const TextStyle style : ALL_STYLES) {
      const TextFont f = fonts->get(style);
      ASSERT_NE(f.font, nullptr);
      // Rasterised at the size it is drawn at, in pixels.
      EXPECT_FLOAT_EQ(f.font->FontSize, f.size_points * scale);
      EXPECT_EQ(f.font->ContainerAtlas, atlas);
    }
    // The first face is the toolkit's default: the 14-point regular one.
    ASSERT_FALSE(atlas->Fonts.empty());
    EXPECT_EQ(atlas->Fonts[0], fonts->get(TextStyle::STATUS_TEXT).font);
  }
}

TEST(Fonts, GlyphsOfEachFace) {
  Result<Fonts> fonts = Fonts::build(1.0F);
  ASSERT_TRUE(fonts) << fonts.error().message;
  struct Case {
    TextStyle style;
    ImWchar c;
    bool present;
  };
  constexpr Case CASES[] = {
      {TextStyle::HEADING, 'L', true},         {TextStyle::FOOTER, '0', true},
      {TextStyle::MESSAGE, 0x00E9, true},       // é: Latin-1 in paths and messages
      {TextStyle::MESSAGE, 0xFFFD, true},       // shown for bytes that are not UTF-8
      {TextStyle::MESSAGE, 0x2026, true},       // ends a message cut short
      {TextStyle::STATUS_TEXT, 0xFFFD, false},  // fixed texts are ASCII
      {TextStyle::MESSAGE, 0x0416, false},      // Ж: outside the set, drawn as U+FFFD
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(static_cast<int>(c.c));
    const ImFont* font = fonts->get(c.style).font;
    EXPECT_EQ(font->FindGlyphNoFallback(c.c) != nullptr, c.present);
  }
  EXPECT_EQ(fonts->get(TextStyle::MESSAGE).font->FallbackChar, 0xFFFD);
}

// The font files live in the binary. The atlas must keep no copy of them
// (3.7 MB for five faces, for as long as the window lives), and must never
// free them: a sanitizer build reports a free of read-only data when the
// atlas goes.
TEST(Fonts, AtlasKeepsNoFontFiles) {
  for (const float scale : {1.0F, 2.0F}) {
    SCOPED_TRACE(scale);
    Result<Fonts> fonts = Fonts::build(scale);
    ASSERT_TRUE(fonts) << fonts.error().message;
    ImFontAtlas* atlas = fonts->atlas();
    EXPECT_TRUE(atlas->ConfigData.empty());
    for (const ImFont* font : atlas->Fonts) {
      EXPECT_EQ(font->ConfigData, nullptr);
    }
    // What the window reads from the atlas afterwards is all there: the
    // glyphs and the pixels for the texture, without a rebuild.
    EXPECT_TRUE(atlas->IsBuilt());
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(atlas->Fonts.size(), 5);
    EXPECT_NE(fonts->get(TextStyle::HEADING).font->FindGlyphNoFallback('L'), nullptr);
  }
}

TEST(Fonts, BuiltOnAnotherThreadAreUsableHere) {
  Result<Fonts> fonts = std::unexpected(fail("not built"));
  std::thread([&] { fonts = Fonts::build(2.0F); }).join();
  ASSERT_TRUE(fonts) << fonts.error().message;
  Fonts moved = std::move(*fonts);
  const ImFont* heading = moved.get(TextStyle::HEADING).font;
  ASSERT_NE(heading, nullptr);
  EXPECT_GT(heading->CalcTextSizeA(heading->FontSize, 1e9F, 0.0F, "LUMENVALE").x, 0.0F);
  EXPECT_EQ(heading->ContainerAtlas, moved.atlas());
}

}  // namespace
}  // namespace lv
