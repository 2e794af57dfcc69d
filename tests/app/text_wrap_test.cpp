/*
 * Checks wrap_text against a table of texts, widths and expected lines. It measures with
 * char_count, so each code point is one unit wide and the expected breaks can be counted by hand.
 * Each case is traced by its name.
 */
#include "app/text_wrap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace lv {
namespace {

// One unit per character (UTF-8 sequences count once), like a monospaced font.
float char_count(std::string_view s) {
  float n = 0;
  for (const char c : s) {
    // Continuation bytes (10xxxxxx) are skipped, so "\xC3\xA9" counts as 1, not 2. That is why two
    // é fit in width 2 in the "utf-8 never split" case.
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
  // For example, in "at spaces" at width 12, "failed: disk" is exactly 12 units and fits, while
  // "Download failed:" is 16 and does not.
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
    // The returned views point into c.text, which lives in CASES for the whole loop; they are
    // copied into strings before comparing.
    const std::vector<std::string_view> lines = wrap_text(c.text, c.width, char_count);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines);
  }
}

}  // namespace
}  // namespace lv
