#include "app_logic/text_wrap.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "support/random_text.hpp"

namespace lv {
namespace {

// One unit per character (UTF-8 sequences count once), like a monospaced font.
float char_count(std::string_view s) {
  float n = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) {
      n += 1;
    }
  }
  return n;
}

TEST(TextWrap, BreaksAtSpacesAndOnlyInsideWordsTooLongForALine) {
  struct Case {
    const char* name;
    std::string text;
    float width;
    std::vector<std::string> lines;
  };
  const Case CASES[] = {
      {"empty", "", 10, {}},
      {"fits", "Cannot reach", 20, {"Cannot reach"}},
      {"exact width", "0123456789", 10, {"0123456789"}},
      {"at spaces", "Download failed: disk full", 12, {"Download", "failed: disk", "full"}},
      {"punctuation stays with its word", "is it still running?) now", 20, {"is it still", "running?) now"}},
      {"spaces at the break dropped", "aaaa     bbbb", 6, {"aaaa", "bbbb"}},
      {"inner spaces kept", "a  b", 10, {"a  b"}},
      {"long word broken", "/home/someone/.local/share", 10, {"/home/some", "one/.local", "/share"}},
      {"long word after words", "at /abcdefghijkl", 8, {"at", "/abcdefg", "hijkl"}},
      {"line feeds", "one\ntwo three", 20, {"one", "two three"}},
      {"empty paragraph kept", "one\n\ntwo", 20, {"one", "", "two"}},
      {"utf-8 never split", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, {"\xC3\xA9\xC3\xA9", "\xC3\xA9"}},
      {"narrower than one character", "abc", 0.5F, {"a", "b", "c"}},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> lines = wrap_text(c.text, c.width, char_count);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines);
  }
}

// char_count that also counts how many characters it was given in all.
struct CountingMeasure {
  std::size_t chars = 0;
  float operator()(std::string_view s) {
    const float n = char_count(s);
    chars += static_cast<std::size_t>(n);
    return n;
  }
};

// The offsets at which characters start (and the end), as the wrap steps.
std::vector<bool> char_starts(std::string_view text) {
  std::vector<bool> starts(text.size() + 1, false);
  for (std::size_t pos = 0; pos < text.size(); pos += utf8_step(text, pos).length) {
    starts[pos] = true;
  }
  starts[text.size()] = true;
  return starts;
}

// Everything a correct wrap of `text` at `width` holds, checked against the
// lines themselves: in order, no line too wide (unless one character alone
// is), no character lost or repeated (only spaces and line feeds between
// lines), breaks only at character starts, a word broken only when it alone
// is wider than a line, and no line that could have taken the next word.
void expect_sound_wrap(std::string_view text, float width, const std::vector<std::string_view>& lines) {
  const std::vector<bool> starts = char_starts(text);
  std::size_t covered = 0;  // end of the previous line
  bool prev_ends_paragraph = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto begin = static_cast<std::size_t>(line.data() - text.data());
    const std::size_t end = begin + line.size();
    ASSERT_LE(end, text.size()) << "line " << i;
    ASSERT_GE(begin, covered) << "line " << i;
    ASSERT_TRUE(starts[begin] && starts[end]) << "line " << i << " splits a character";
    const std::string_view gap = text.substr(covered, begin - covered);
    ASSERT_EQ(gap.find_first_not_of(" \n"), std::string_view::npos) << "text lost before line " << i;
    if (i > 0 && gap.find('\n') == std::string_view::npos) {
      // Same paragraph: the break is at spaces, or inside a word too wide
      // for a line (which then has the line before to itself).
      if (gap.empty()) {
        const std::string_view before = lines[i - 1];
        ASSERT_FALSE(prev_ends_paragraph);
        ASSERT_EQ(before.find(' '), std::string_view::npos)
            << "line " << i - 1 << " broke a word that could start a line";
        const std::size_t next_len = utf8_step(text, begin).length;
        EXPECT_GT(char_count(before) + char_count(text.substr(begin, next_len)), width) << "line " << i - 1;
      } else {
        // The next word would not have fitted after the spaces.
        std::size_t word_end = text.find_first_of(" \n", begin);
        word_end = word_end == std::string_view::npos ? text.size() : word_end;
        const std::string_view joined =
            text.substr(covered - lines[i - 1].size(), word_end - covered + lines[i - 1].size());
        EXPECT_GT(char_count(joined), width) << "line " << i - 1 << " could have taken the next word";
      }
    }
    if (!line.empty()) {
      EXPECT_NE(line.front(), ' ') << "line " << i;
      EXPECT_NE(line.back(), ' ') << "line " << i;
    }
    EXPECT_EQ(line.find('\n'), std::string_view::npos) << "line " << i;
    EXPECT_TRUE(char_count(line) <= width || char_count(line) == 1) << "line " << i << " too wide";
    prev_ends_paragraph = end == text.size() || text[end] == '\n';
    covered = end;
  }
  const std::string_view rest = text.substr(covered);
  EXPECT_EQ(rest.find_first_not_of(" \n"), std::string_view::npos) << "text lost at the end";
}

TEST(TextWrap, AMillionCharacterWordMeasuringEachCharacterAtMostTwice) {
  const std::string word(1'000'000, 'f');  // a digest a server made up, say
  CountingMeasure counting;
  const std::vector<std::string_view> lines =
      wrap_text(word, 60, [&](std::string_view s) { return counting(s); });
  ASSERT_EQ(lines.size(), 16'667U);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i].size(), 60U) << "line " << i;
  }
  EXPECT_EQ(lines.back().size(), 1'000'000U % 60);
  expect_sound_wrap(word, 60, lines);
  // Each character measured at most twice: the quadratic wrap measured the
  // rest of the word for every line (some 8 * 10^9 characters here).
  EXPECT_LE(counting.chars, 2 * word.size());
}

// A megabyte of text of every kind a message may hold: words of every
// length up to over-long ones, runs of spaces, line feeds and empty lines,
// two-, three- and four-byte characters and bytes that are not UTF-8.
std::string mixed_text(std::size_t size) {
  std::mt19937 random(20261215);
  const std::string_view pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82", "/",
                                     "?)"};
  std::string text;
  while (text.size() < size) {
    const auto kind = random() % 100;
    if (kind < 2) {
      text += '\n';
    } else if (kind < 4) {
      text.append(1 + random() % 6, ' ');
    } else if (kind < 5) {
      text.append(100 + random() % 300, 'x');  // wider than a line
    } else {
      lv::test::append_random_word(text, random, 14, pieces);
      text += ' ';
    }
  }
  return text;
}

TEST(TextWrap, AMegabyteOfMixedTextMeasuringEachCharacterAtMostTwice) {
  const std::string text = mixed_text(1 << 20);
  for (const float width : {60.0F, 13.5F}) {
    SCOPED_TRACE(width);
    CountingMeasure counting;
    const std::vector<std::string_view> lines =
        wrap_text(text, width, [&](std::string_view s) { return counting(s); });
    expect_sound_wrap(text, width, lines);
    EXPECT_LE(counting.chars, 2 * text.size());
  }
}

TEST(TextWrap, CutKeepsWholeCharactersAndEndsWithTheEllipsis) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_chars;
    std::string shown;
  };
  const Case CASES[] = {
      {"empty", "", 5, ""},
      {"shorter", "abc", 5, "abc"},
      {"exactly as long", "abcde", 5, "abcde"},
      {"one character more", "abcdef", 5, "abcde\u2026"},
      {"two-byte characters count once", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9\u2026"},
      {"four-byte characters count once", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80\u2026"},
      {"a bad byte counts once", "\xFF\xFF\xFF", 2, "\xFF\xFF\u2026"},
      {"a line feed is a character", "a\nb\nc", 3, "a\nb\u2026"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_text(c.text, c.max_chars), c.shown);
  }
  // A million characters of a digest: the readable length and the ellipsis.
  const std::string digest(1'000'000, 'a');
  const std::string shown = cut_text("Hash mismatch: expected " + digest, SHOWN_MESSAGE_MAX_CHARS);
  EXPECT_EQ(shown.size(), SHOWN_MESSAGE_MAX_CHARS + ELLIPSIS.size());
  EXPECT_TRUE(shown.starts_with("Hash mismatch: expected aaaa"));
  EXPECT_TRUE(shown.ends_with("a\u2026"));
}

TEST(TextWrap, CacheWrapsOncePerShownTextWidthAndFace) {
  WrapCache cache;
  CountingMeasure counting;
  const MeasureText measure = [&](std::string_view s) { return counting(s); };
  int face_a = 0;
  int face_b = 0;
  const std::string message = "Download failed: No space left on device (os error 28)";

  const WrapCache::Wrapped& first = cache.get(message, 20, &face_a, 12, measure);
  ASSERT_EQ(cache.wraps(), 1U);
  const std::vector<std::string> lines(first.lines.begin(), first.lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Download failed: No", "space left on device", "(os error 28)"}));
  EXPECT_EQ(first.line_widths, (std::vector<float>{19, 20, 13}));
  EXPECT_EQ(first.widest, 20);

  // Frame after frame with the same message: nothing measured again.
  const std::size_t measured = counting.chars;
  for (int frame = 0; frame < 100; ++frame) {
    const WrapCache::Wrapped& again = cache.get(std::string(message), 20, &face_a, 12, measure);
    ASSERT_EQ(again.lines.size(), 3U);
  }
  EXPECT_EQ(cache.wraps(), 1U);
  EXPECT_EQ(counting.chars, measured);

  struct Step {
    const char* name;
    std::string message;
    float width;
    const void* face;
    float size;
    std::size_t wraps_after;
  };
  const std::string long_a = std::string(5000, 'a') + "1";
  const std::string long_b = std::string(5000, 'a') + "2";
  const Step STEPS[] = {
      {"narrower (a scroll bar)", message, 15, &face_a, 12, 2},
      {"back to the first width", message, 20, &face_a, 12, 2},
      {"the narrower again", message, 15, &face_a, 12, 2},
      {"another face", message, 20, &face_b, 12, 3},
      {"another size", message, 20, &face_b, 24, 4},
      {"another message", "Cannot reach update server: timeout", 20, &face_b, 24, 5},
      {"a long message", long_a, 20, &face_b, 24, 6},
      {"alike up to the cut: shown the same", long_b, 20, &face_b, 24, 6},
      {"the first message again", message, 20, &face_b, 24, 7},
  };
  for (const Step& s : STEPS) {
    SCOPED_TRACE(s.name);
    const WrapCache::Wrapped& w = cache.get(s.message, s.width, s.face, s.size, measure);
    EXPECT_EQ(cache.wraps(), s.wraps_after);
    EXPECT_EQ(w.width, s.width);
    ASSERT_FALSE(w.lines.empty());
    // The lines are of the shown text: cut, with the ellipsis at the end.
    std::string joined;
    for (const std::string_view line : w.lines) {
      joined += line;
    }
    const std::string shown = cut_text(s.message, SHOWN_MESSAGE_MAX_CHARS);
    std::string shown_without_spaces;
    for (const char c : shown) {
      if (c != ' ') {
        shown_without_spaces += c;
      }
    }
    std::erase(joined, ' ');
    EXPECT_EQ(joined, shown_without_spaces);
    EXPECT_EQ(w.lines.back().ends_with(ELLIPSIS), s.message.size() > SHOWN_MESSAGE_MAX_CHARS);
  }
}

TEST(TextWrap, CacheOfAMillionCharacterMessage) {
  WrapCache cache;
  CountingMeasure counting;
  const std::string message = "Download failed: Hash mismatch: expected " + std::string(1'000'000, 'f');
  const WrapCache::Wrapped& w =
      cache.get(message, 60, nullptr, 12, [&](std::string_view s) { return counting(s); });
  // Only the shown characters were measured (wrap and line widths).
  EXPECT_LE(counting.chars, 3 * (SHOWN_MESSAGE_MAX_CHARS + 1));
  ASSERT_FALSE(w.lines.empty());
  EXPECT_EQ(w.lines.front(), "Download failed: Hash mismatch: expected");
  EXPECT_TRUE(w.lines.back().ends_with("f\u2026"));
  for (const float line_width : w.line_widths) {
    EXPECT_LE(line_width, 60);
  }
}

}  // namespace
}  // namespace lv
