/*
 * Tests utf8_step and is_valid_utf8 with one sequence per case, read from offset 0. A well-formed
 * character steps over its full length. An ill-formed one is reported invalid, with a length of 1,
 * or of the prefix that could still begin a valid character when the input is cut short or broken.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace lv {
namespace {

TEST(Utf8, StepsOverWellFormedAndIllFormedSequences) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
    bool valid;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"a"sv, 1, true},
      {"\xC3\xA9"sv, 2, true},           // é
      {"\xE2\x82\xAC"sv, 3, true},       // €
      {"\xF0\x9F\x98\x80"sv, 4, true},   // U+1F600
      {"\xF4\x8F\xBF\xBF"sv, 4, true},   // U+10FFFF
      {"\x80"sv, 1, false},              // lone continuation byte
      {"\xC0\xAF"sv, 1, false},          // overlong lead
      {"\xE0\x80\x80"sv, 1, false},      // overlong three-byte form
      {"\xED\xA0\x80"sv, 1, false},      // surrogate
      {"\xF4\x90\x80\x80"sv, 1, false},  // past U+10FFFF
      {"\xE2\x82"sv, 2, false},          // cut short: the valid prefix is one bad character
      {"\xF0\x9F\x98"sv, 3, false},
      {"\xE2\x82x"sv, 2, false},
      {"\xFF"sv, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const Utf8Step step = utf8_step(c.bytes, 0);
    EXPECT_EQ(step.length, c.length);
    EXPECT_EQ(step.valid, c.valid);
    // Whole-string validity needs one valid step that covers every byte of the case.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid && c.length == c.bytes.size());
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9t\xC3\xA9 \xE2\x82\xAC"));
  EXPECT_FALSE(is_valid_utf8("ok then \xE2\x82"));
}

}  // namespace
}  // namespace lv
