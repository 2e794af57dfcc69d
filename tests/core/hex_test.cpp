// The one hex writer and reader: lower case, two digits a byte.
#include "core/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace lv {
namespace {

TEST(Hex, WritesEveryByteAsTwoLowerCaseDigitsAndReadsThemBack) {
  const std::array<std::uint8_t, 6> bytes{0x00, 0x0f, 0x10, 0x9a, 0xf0, 0xff};
  EXPECT_EQ(lower_hex(bytes), "000f109af0ff");
  // An empty span gives an empty string.
  EXPECT_EQ(lower_hex(std::span<const std::uint8_t>{}), "");

  std::array<std::uint8_t, 6> read{};
  ASSERT_TRUE(parse_lower_hex("000f109af0ff", read));
  EXPECT_EQ(read, bytes);
}

// Each input fails: the wrong length for six bytes (12 digits), a digit outside hex, upper case, a
// space, or a sign.
TEST(Hex, ReadsOnlyTheExactLengthInLowerCase) {
  for (const std::string_view text : {"", "00", "0011223344", "001122334455ff", "00112233445G",
                                      "00112233445F", "0011223344 5", "+0112233445f"}) {
    SCOPED_TRACE(text);
    std::array<std::uint8_t, 6> out{};
    EXPECT_FALSE(parse_lower_hex(text, out));
  }
}

}  // namespace
}  // namespace lv
