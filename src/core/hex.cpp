/*
 * Turns bytes into lower-case hex text and back through one sixteen-digit table, so text written
 * by lower_hex reads back through parse_lower_hex.
 */
#include "core/hex.hpp"

namespace lv {
namespace {

constexpr std::string_view DIGITS = "0123456789abcdef";

}  // namespace

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High nibble first: 0xA7 gives 'a' then '7'.
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0F]);
  }
  return out;
}

bool parse_lower_hex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) {
    return false;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t hi = DIGITS.find(text[2 * i]);
    const std::size_t lo = DIGITS.find(text[2 * i + 1]);
    // Upper-case digits are not in the table, so "3F" fails here.
    if (hi == std::string_view::npos || lo == std::string_view::npos) {
      return false;
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace lv
