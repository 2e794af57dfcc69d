#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lv::fuzz {

// Standard base64 with padding: the fuzzers re-encode what the decoders
// accepted and compare, so the round trip checks the decoder is canonical.
inline std::string base64(const unsigned char* bytes, std::size_t size) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t b0 = bytes[i];
    const std::uint32_t b1 = i + 1 < size ? bytes[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < size ? bytes[i + 2] : 0;
    const std::uint32_t group = b0 << 16 | b1 << 8 | b2;
    out += ALPHABET[group >> 18 & 63];
    out += ALPHABET[group >> 12 & 63];
    out += i + 1 < size ? ALPHABET[group >> 6 & 63] : '=';
    out += i + 2 < size ? ALPHABET[group & 63] : '=';
  }
  return out;
}

}  // namespace lv::fuzz
