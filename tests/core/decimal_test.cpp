// The one decimal parser: digits alone, the whole field, 64 bits at most.
#include "core/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace lv {
namespace {

TEST(Decimal, TheWholeFieldIsDigitsThatFit) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"3000205", 3'000'205},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the largest
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"12\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_decimal(c.text), c.value);
  }
}

TEST(Decimal, ConsumingStopsAtTheFirstNonDigit) {
  std::string_view in = "123 456";
  std::uint64_t v = 0;
  ASSERT_TRUE(consume_decimal_number(&in, &v));
  EXPECT_EQ(v, 123U);
  EXPECT_EQ(in, " 456");
  EXPECT_FALSE(consume_decimal_number(&in, &v));  // no digit at the front
  EXPECT_EQ(in, " 456");
}

}  // namespace
}  // namespace lv
