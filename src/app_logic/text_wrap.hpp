#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lv {

// The width of a piece of text. It must be additive, the width of a text
// being the sum of its characters' widths (the toolkit lays text out without
// kerning), so the wrap can measure each character once instead of measuring
// every candidate line from its start.
using MeasureText = std::function<float(std::string_view)>;

// Breaks `text` into lines no wider than `width` as `measure` reports widths:
// at spaces, at line feeds, and inside a word only when the word alone is
// wider than a line (never inside a UTF-8 sequence). Punctuation stays with
// its word. The spaces at a break are dropped, so each line can be centred.
// The lines are views into `text`; an empty text has no lines. Linear in the
// length: `measure` sees each character at most twice, one at a time.
[[nodiscard]] std::vector<std::string_view> wrap_text(std::string_view text, float width,
                                                      const MeasureText& measure);

// The most characters of a failure message the window shows. A server
// decides part of some messages (a digest it sent, say); past this length
// nobody reads on, and the rest would only cost time in every frame.
inline constexpr std::size_t SHOWN_MESSAGE_MAX_CHARS = 2000;
// Ends a cut message. The message face has this glyph (fonts.cpp).
inline constexpr std::string_view ELLIPSIS = "\u2026";

// Where `text` is cut to keep `max_chars` characters (a UTF-8 sequence, or
// a bad byte run, counts as one): a byte offset, text.size() when it is no
// longer than that. Reads at most `max_chars` characters of it.
[[nodiscard]] std::size_t cut_point(std::string_view text, std::size_t max_chars);

// `text` as shown: the first `max_chars` characters and ELLIPSIS when it is
// longer, else unchanged. WrapCache makes its shown text with it, so the cut
// the tests check is the one the window draws.
[[nodiscard]] std::string cut_text(std::string_view text, std::size_t max_chars);

// A message cut and wrapped once and kept between frames: wrapping depends
// only on the shown text, the width and the face, so a frame that finds the
// same ones reuses the lines. Holds the lines of at most a few widths (the
// message area narrows when a scroll bar takes part of it).
class WrapCache {
 public:
  struct Wrapped {
    float width = 0.0F;                   // the wrap width asked for
    std::vector<std::string_view> lines;  // views into the cache's shown text
    std::vector<float> line_widths;       // as `measure` gave them
    float widest = 0.0F;
  };

  WrapCache() = default;
  // The lines are views into the cache itself.
  WrapCache(const WrapCache&) = delete;
  WrapCache& operator=(const WrapCache&) = delete;

  // `message` cut (SHOWN_MESSAGE_MAX_CHARS) and wrapped at `width`, measured
  // with `measure` only when the shown text, `width` or `face` (an identity
  // of the font and size `measure` uses) differ from every earlier call's.
  // Apart from a wrap, costs at most a look at the shown characters. The
  // result stays valid until the next call.
  const Wrapped& get(std::string_view message, float width, const void* face, float face_size,
                     const MeasureText& measure);

  // How many times get() has wrapped; for tests.
  [[nodiscard]] std::size_t wraps() const { return wraps_; }

 private:
  static constexpr std::size_t MAX_WIDTHS = 4;

  std::string shown_;
  const void* face_ = nullptr;
  float face_size_ = 0.0F;
  std::vector<Wrapped> wrapped_;  // one per width, for shown_ in face_
  std::size_t wraps_ = 0;
};

}  // namespace lv
