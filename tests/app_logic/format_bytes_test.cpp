#include "app_logic/format_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace lv {
namespace {

TEST(FormatBytes, UnitsThresholdsAndRoundingToEven) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  constexpr Case CASES[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},        // 1.5 -> 2 (even)
      {2560, "2 KB"},        // 2.5 -> 2 (even), not 3
      {3584, "4 KB"},        // 3.5 -> 4 (even)
      {1048575, "1024 KB"},  // unit chosen before rounding
      {1048576, "1.0 MB"},
      {1310720, "1.2 MB"},  // 1.25 -> 1.2 (even)
      {1310721, "1.3 MB"},  // one byte above the tie rounds up
      {1572864, "1.5 MB"},
      {12582912, "12.0 MB"},
      {5368709120ULL, "5120.0 MB"},  // no unit above MB
      {UINT64_MAX, "17592186044416.0 MB"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_bytes(c.bytes), c.text);
  }
}

TEST(FormatBytes, ByteCountsLineOfTheExample) {
  EXPECT_EQ(format_bytes(1572864) + " / " + format_bytes(12582912), "1.5 MB / 12.0 MB");
}

}  // namespace
}  // namespace lv
