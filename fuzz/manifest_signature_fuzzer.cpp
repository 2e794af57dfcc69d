// Any bytes as a manifest's .minisig file. The parser must never crash; what
// it accepts has one spelling only (written out again it gives back the same
// bytes); and what verifies for the fixed key and manifest below is a
// prehashed signature by that key over one of the trusted comments it signed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base64_encode.hpp"
#include "formats/manifest_signature.hpp"

namespace {

using lv::fuzz::base64;

// The key that signed the seeds (its secret half was thrown away) and the
// manifest they sign.
constexpr std::string_view KEY = "RWQsXxvf8oCXKU1uu4UM3R55d6w2UcRCNi2DwVCby9s27uW32UDnpche";
constexpr std::string_view MANIFEST =
    "{\"version\": \"1.0.0\", \"sha256\": "
    "\"039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81\", "
    "\"size\": 3}\n";

// The trusted comments the seeds were signed with: no other can verify
// unless the global signature is not checked.
constexpr std::string_view SIGNED_COMMENTS[] = {
    "timestamp:1700000000",
    "timestamp:1",
    "timestamp:1797320890\tfile:manifest.json\thashed",
};

std::string encode(const lv::MinisignSignature& sig, std::string_view untrusted_line) {
  unsigned char raw[74];
  raw[0] = static_cast<unsigned char>(sig.algorithm[0]);
  raw[1] = static_cast<unsigned char>(sig.algorithm[1]);
  for (std::size_t i = 0; i < 8; ++i) raw[2 + i] = sig.key_id[i];
  for (std::size_t i = 0; i < 64; ++i) raw[10 + i] = sig.signature[i];
  std::string out(untrusted_line);
  out += "\n" + base64(raw, sizeof raw) + "\n";
  out += "trusted comment: " + sig.trusted_comment + "\n";
  out += base64(sig.global_signature.data(), sig.global_signature.size()) + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const lv::MinisignPublicKey key = [] {
    auto parsed = lv::parse_minisign_public_key(KEY);
    if (!parsed) std::abort();
    return *parsed;
  }();

  const auto parsed = lv::parse_minisign_signature(text);
  const auto verified = lv::verify_manifest_signature(MANIFEST, text, key);
  if (!parsed) {
    if (parsed.error().message != lv::SIGNATURE_INVALID || verified) {
      std::abort();
    }
    return 0;
  }
  std::string again = encode(*parsed, text.substr(0, text.find('\n')));
  if (!text.ends_with('\n')) {
    again.pop_back();
  }
  if (again != text) {
    std::abort();  // a second spelling of the same signature was accepted
  }
  if (verified) {
    // Only a prehashed signature by this key, whose timestamp is the one in
    // its trusted comment.
    const auto timestamp = lv::trusted_comment_timestamp(parsed->trusted_comment);
    if (parsed->algorithm[0] != 'E' || parsed->algorithm[1] != 'D' || parsed->key_id != key.key_id ||
        !timestamp || *timestamp != verified->signed_at) {
      std::abort();
    }
    bool known = false;
    for (const std::string_view comment : SIGNED_COMMENTS) {
      known = known || parsed->trusted_comment == comment;
    }
    if (!known) {
      std::abort();
    }
  } else if (verified.error().message.empty()) {
    std::abort();
  }
  return 0;
}
