/*
 * Checks UTF-8 one sequence at a time. utf8_step classifies the sequence at a position from its
 * lead byte and the bytes after it, and is_valid_utf8 walks the text with it, stopping at the
 * first ill-formed sequence.
 */
#include "core/utf8.hpp"

namespace lv {

Utf8Step utf8_step(std::string_view bytes, std::size_t pos) noexcept {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) {
    return {1, true};
  }
  // Continuation bytes needed, and the allowed range of the first one (the
  // narrow ranges exclude overlong forms, surrogates and > U+10FFFF).
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if (lead == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    need = 2;
  } else if (lead == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (lead == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else {
    return {1, false};
  }
  std::size_t got = 0;
  // Stops at the text's end or at the first out-of-range byte: E2 82 at the end gives length 2,
  // invalid; E0 80 gives length 1, since 0x80 is below 0xA0.
  while (got < need && pos + 1 + got < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[pos + 1 + got]);
    if (c < (got == 0 ? lo : 0x80) || c > (got == 0 ? hi : 0xBF)) {
      break;
    }
    ++got;
  }
  return {1 + got, got == need};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, pos);
    if (!step.valid) {
      return false;
    }
    pos += step.length;
  }
  return true;
}

}  // namespace lv
