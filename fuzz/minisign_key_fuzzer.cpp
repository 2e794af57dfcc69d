// Any bytes as a public key setting (a key line or a key file's text). The
// parser must never crash, and what it accepts is either the bare key line or
// a comment line and the key line, spelled the one way the key's bytes give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base64_encode.hpp"
#include "formats/manifest_signature.hpp"

namespace {

using lv::fuzz::base64;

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
