/*
 * Parses unsigned decimal digits into 64-bit values and refuses overflow instead of wrapping;
 * parse_decimal reuses the prefix reader and also requires nothing to remain.
 */
#include "core/decimal.hpp"

#include <limits>

namespace lv {

bool consume_decimal_number(std::string_view* in, std::uint64_t* value) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (const char c : *in) {
    if (c < '0' || c > '9') {
      break;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying: 18446744073709551615 passes, but 18446744073709551616 fails at
    // its last digit, and `*in` is left unmoved.
    if (v > (MAX - digit) / 10) {
      return false;
    }
    v = v * 10 + digit;
    ++digits;
  }
  if (digits == 0) {
    return false;
  }
  in->remove_prefix(digits);
  *value = v;
  return true;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (!consume_decimal_number(&text, &value) || !text.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace lv
