// Any bytes as a public key setting (a key line or a key file's text). The
// parser must never crash, and what it accepts is either the bare key line or
// a comment line and the key line, spelled the one way the key's bytes give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/manifest_signature.hpp"

namespace {

std::string base64(const unsigned char* bytes, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t b0 = bytes[i];
    const std::uint32_t b1 = i + 1 < size ? bytes[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < size ? bytes[i + 2] : 0;
    const std::uint32_t group = b0 << 16 | b1 << 8 | b2;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += i + 1 < size ? kAlphabet[group >> 6 & 63] : '=';
    out += i + 2 < size ? kAlphabet[group & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto key = lv::parse_minisign_public_key(text);
  if (!key) {
    if (key.error().message.empty()) {
      std::abort();
    }
    return 0;
  }
  unsigned char raw[42] = {'E', 'd'};
  for (std::size_t i = 0; i < 8; ++i) raw[2 + i] = key->key_id[i];
  for (std::size_t i = 0; i < 32; ++i) raw[10 + i] = key->key[i];
  const std::string line = base64(raw, sizeof raw);

  std::string_view rest = text;
  if (rest.ends_with('\n')) {
    rest.remove_suffix(1);
  }
  if (rest.starts_with("untrusted comment: ")) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) std::abort();
    rest.remove_prefix(end + 1);
  }
  if (rest != line) {
    std::abort();
  }
  // The line alone names the same key.
  const auto alone = lv::parse_minisign_public_key(line);
  if (!alone || *alone != *key) {
    std::abort();
  }
  return 0;
}
