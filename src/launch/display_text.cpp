#include "launch/display_text.hpp"

namespace lv {

std::string display_text(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Length and the allowed range of the first continuation byte (the
    // well-formed sequences of UTF-8: no overlongs, surrogates or > U+10FFFF).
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
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (c < (got == 0 ? lo : 0x80) || c > (got == 0 ? hi : 0xBF)) {
        break;
      }
      ++got;
      ++j;
    }
    if (got == need) {
      out.append(bytes.substr(i, need + 1));
    } else {
      out += REPLACEMENT;  // the valid prefix counts as one bad sequence
    }
    i = j;
  }
  return out;
}

}  // namespace lv
