/*
 * Parses minisign public keys and four-line signature files, verifies a signed manifest, and reads
 * the signing order from the signature's trusted comment. verify_manifest_signature parses the
 * signature file, accepts only the prehashed "ED" form, and picks the given key whose id matches.
 * It then verifies the Ed25519 signature over the manifest's BLAKE2b-512 digest, and the global
 * signature over that signature followed by the trusted comment. Only after both checks pass does
 * it read the comment's file and epoch fields and its timestamp. check_not_rolled_back then
 * compares the resulting SigningOrder with the newest accepted one, and signed_ahead_note compares
 * the timestamp with the local clock.
 */
#include "formats/manifest_signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/decimal.hpp"

namespace lv {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// The timestamp must open the trusted comment; file and epoch fields may stand in any
// tab-separated field.
constexpr std::string_view TIMESTAMP_PREFIX = "timestamp:";
constexpr std::string_view FILE_PREFIX = "file:";
constexpr std::string_view EPOCH_PREFIX = "epoch:";

// Decoded sizes of minisign's base64 lines.
constexpr std::size_t PUBLIC_KEY_BYTES = 2 + 8 + 32;
// A signature line holds two algorithm bytes, an eight-byte key id and a 64-byte Ed25519
// signature; the global signature line holds the signature alone.
constexpr std::size_t SIGNATURE_BYTES = 2 + 8 + 64;
constexpr std::size_t GLOBAL_SIGNATURE_BYTES = 64;

// Every parse or verify failure carries the same outer SIGNATURE_INVALID message, with the
// specific detail kept as a nested cause for the log.
Failure invalid(std::string detail) {
  return fail(FailureKind::SIGNATURE, std::string(SIGNATURE_INVALID), fail(std::move(detail)));
}

// Only the standard alphabet maps to a value; '=' and the URL-safe '-' and '_' give -1, which the
// caller rejects.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, decoding to exactly `size` bytes, in the one
// canonical spelling (the right length, padding only at the end, unused bits
// zero): every accepted line has a single meaning.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t size) {
  // For a 42-byte key: (42+2)/3*4 = 56 characters with padding (3-0)%3 = 0. For a 64-byte global
  // signature: 88 characters with padding 2, so the line must end in "==".
  if (text.size() != (size + 2) / 3 * 4) {
    return std::nullopt;
  }
  const std::size_t padding = (3 - size % 3) % 3;
  std::vector<std::uint8_t> out;
  // Each group yields three bytes, so the output overshoots `size` by at most two before the
  // resize.
  out.reserve(size + 2);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    const bool last = i + 4 == text.size();
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int v = 0;
      // In the last group, the final `padding` characters must be '=' and add zero bits. An '='
      // anywhere else fails as a non-alphabet character.
      if (last && j >= 4 - padding) {
        if (c != '=') {
          return std::nullopt;
        }
      } else if (v = base64_value(c); v < 0) {
        return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    // Four 6-bit values make 24 bits, split into bytes with the high byte first.
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
  }
  // The bytes the padding stands for must be zero, or two spellings would
  // decode alike.
  for (std::size_t k = size; k < out.size(); ++k) {
    if (out[k] != 0) {
      return std::nullopt;
    }
  }
  // Drops the bytes the padding stood for, which the loop above has proved zero.
  out.resize(size);
  return out;
}

// Splits `text` into LF-terminated lines; the last line's LF is optional.
// Fails on a carriage return or NUL anywhere (minisign writes neither) and
// when the count differs from `count`.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text, std::size_t count) {
  // The whole text is checked before splitting, so a stray CR or NUL fails even where it would end
  // up inside a line.
  if (text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Only one final LF is dropped: "a\n\n" splits into "a" and "", two lines. An empty text is one
  // empty line.
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  if (lines.size() != count) {
    return std::nullopt;
  }
  return lines;
}

// These deleters let the OpenSSL objects be freed on every return path of ed25519_verify.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Ed25519 (pure, as minisign uses it) of `message` under `key`.
bool ed25519_verify(const MinisignPublicKey& key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message) {
  // A key or context that cannot be built, or an init failure, is reported as a mismatch (false).
  // The null digest in the init selects OpenSSL's one-shot pure Ed25519 mode.
  const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::string_view bytes) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  // The result counts only if the digest is the full 64 bytes.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  // The span views the same bytes as `text` and is valid only while they are.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  // The length is bounded before any splitting: at most a full untrusted comment plus room for the
  // key line.
  if (text.size() > UNTRUSTED_COMMENT_CAP + 128) {
    return std::unexpected(fail("public key text too long"));
  }
  // Whether a comment line is present is decided by the prefix alone. With it, the text must be
  // two lines; either way the key is the last line.
  const bool with_comment = text.starts_with(UNTRUSTED_PREFIX);
  const auto lines = split_lines(text, with_comment ? 2 : 1);
  if (!lines) {
    return std::unexpected(fail(with_comment ? "a public key file is a comment line and a key line"
                                             : "a public key is one base64 line"));
  }
  const auto bytes = decode_base64(lines->back(), PUBLIC_KEY_BYTES);
  if (!bytes) {
    return std::unexpected(fail("public key is not 56 characters of base64"));
  }
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(fail("public key is not an Ed25519 minisign key"));
  }
  MinisignPublicKey key;
  // Bytes 2 to 9 are the key id, and 10 to 41 are the raw Ed25519 public key.
  std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  if (text.size() > MANIFEST_SIGNATURE_CAP) {
    return std::unexpected(invalid("signature file too long"));
  }
  // The lines come in fixed order: untrusted comment, signature, trusted comment, global
  // signature.
  const auto lines = split_lines(text, 4);
  if (!lines) {
    return std::unexpected(invalid("a signature file is four lines ended by line feeds"));
  }
  const std::string_view untrusted = (*lines)[0];
  const std::string_view trusted = (*lines)[2];
  // The subtraction cannot wrap, because the prefix has already matched.
  if (!untrusted.starts_with(UNTRUSTED_PREFIX) ||
      untrusted.size() - UNTRUSTED_PREFIX.size() > UNTRUSTED_COMMENT_CAP) {
    return std::unexpected(invalid("line 1 is not an untrusted comment"));
  }
  if (!trusted.starts_with(TRUSTED_PREFIX) || trusted.size() - TRUSTED_PREFIX.size() > TRUSTED_COMMENT_CAP) {
    return std::unexpected(invalid("line 3 is not a trusted comment"));
  }
  const auto signature = decode_base64((*lines)[1], SIGNATURE_BYTES);
  if (!signature) {
    return std::unexpected(invalid("line 2 is not a base64 signature"));
  }
  const auto global = decode_base64((*lines)[3], GLOBAL_SIGNATURE_BYTES);
  if (!global) {
    return std::unexpected(invalid("line 4 is not a base64 global signature"));
  }
  MinisignSignature out;
  // The algorithm bytes are stored unchecked; verify_manifest_signature decides which forms it
  // accepts.
  out.algorithm = {static_cast<char>((*signature)[0]), static_cast<char>((*signature)[1])};
  std::copy_n(signature->begin() + 2, out.key_id.size(), out.key_id.begin());
  std::copy_n(signature->begin() + 10, out.signature.size(), out.signature.begin());
  out.trusted_comment = std::string(trusted.substr(TRUSTED_PREFIX.size()));
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

std::string format_key_id(const MinisignKeyId& id) {
  // minisign prints the id as a little-endian 64-bit number in upper-case
  // hex without leading zeros ("%" PRIX64), in its key file and its errors.
  std::uint64_t value = 0;
  // The bytes are read last to first, so id[0] becomes the low byte. An id of 01 followed by seven
  // zero bytes prints "1".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    value = value << 8 | *it;
  }
  // The buffer holds 16 hex digits plus the NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(value));
  return buf;
}

Result<std::uint64_t> trusted_comment_timestamp(std::string_view trusted_comment) {
  if (!trusted_comment.starts_with(TIMESTAMP_PREFIX)) {
    return std::unexpected(fail(FailureKind::SIGNATURE, std::string(SIGNATURE_NO_TIMESTAMP)));
  }
  // The digits run to the first tab or to the end: "timestamp:42\tfile:manifest.json" gives "42".
  std::string_view digits = trusted_comment.substr(TIMESTAMP_PREFIX.size());
  digits = digits.substr(0, digits.find('\t'));
  const std::optional<std::uint64_t> value = parse_decimal(digits);
  if (!value) {
    return std::unexpected(fail(FailureKind::SIGNATURE, std::string(SIGNATURE_NO_TIMESTAMP),
                                fail("trusted comment timestamp is not a number of seconds")));
  }
  return *value;
}

// Every tab-separated field that starts with `name` is collected, minus the name, so zero, one or
// many values may come back.
std::vector<std::string_view> trusted_comment_fields(std::string_view trusted_comment,
                                                     std::string_view name) {
  std::vector<std::string_view> values;
  for (;;) {
    const std::size_t end = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, end);
    if (field.starts_with(name)) values.push_back(field.substr(name.size()));
    if (end == std::string_view::npos) return values;
    trusted_comment.remove_prefix(end + 1);
  }
}

// A missing epoch reads as 0. A repeated epoch fails, so each comment has one epoch.
Result<std::uint64_t> trusted_comment_epoch(std::string_view trusted_comment) {
  const std::vector<std::string_view> epochs = trusted_comment_fields(trusted_comment, EPOCH_PREFIX);
  if (epochs.size() > 1) {
    return std::unexpected(invalid("trusted comment has more than one epoch"));
  }
  if (epochs.empty()) {
    return 0;
  }
  const std::optional<std::uint64_t> epoch = parse_decimal(epochs.front());
  if (!epoch) {
    return std::unexpected(invalid("trusted comment epoch is not a number"));
  }
  return *epoch;
}

Result<SigningOrder> trusted_comment_order(std::string_view trusted_comment) {
  // The timestamp is read first, so a comment lacking both a timestamp and a valid epoch reports
  // SIGNATURE_NO_TIMESTAMP.
  Result<std::uint64_t> at = trusted_comment_timestamp(trusted_comment);
  if (!at) {
    return std::unexpected(std::move(at.error()));
  }
  Result<std::uint64_t> epoch = trusted_comment_epoch(trusted_comment);
  if (!epoch) {
    return std::unexpected(std::move(epoch.error()));
  }
  return SigningOrder{.epoch = *epoch, .signed_at = *at};
}

Result<void> check_signed_file_name(std::string_view trusted_comment) {
  // A comment with no file field passes; every file field present must name MANIFEST_NAME.
  for (const std::string_view name : trusted_comment_fields(trusted_comment, FILE_PREFIX)) {
    if (name != MANIFEST_NAME) {
      return std::unexpected(invalid("signature was made for the file '" + std::string(name) + "', not " +
                                     std::string(MANIFEST_NAME)));
    }
  }
  return {};
}

Result<SigningOrder> verify_manifest_signature(std::string_view manifest, std::string_view signature_file,
                                               std::span<const MinisignPublicKey> keys) {
  auto sig = parse_minisign_signature(signature_file);
  if (!sig) {
    return std::unexpected(std::move(sig.error()));
  }
  // Only the prehashed form that minisign makes by default: the legacy "Ed"
  // form is a second way to say the same thing and no studio needs it.
  if (sig->algorithm != std::array<char, 2>{'E', 'D'}) {
    return std::unexpected(invalid("signature algorithm is not the prehashed Ed25519 (ED)"));
  }
  // The first key whose id matches is used. If none matches, the error lists every expected id
  // joined by " or ", or "none" when `keys` is empty.
  const auto match = std::find_if(keys.begin(), keys.end(),
                                  [&](const MinisignPublicKey& k) { return k.key_id == sig->key_id; });
  if (match == keys.end()) {
    std::string expected;
    for (const MinisignPublicKey& k : keys) {
      expected += (expected.empty() ? "" : " or ") + format_key_id(k.key_id);
    }
    return std::unexpected(fail(FailureKind::SIGNATURE, std::string(SIGNATURE_OTHER_KEY),
                                fail("signed by key " + format_key_id(sig->key_id) + ", expected " +
                                     (expected.empty() ? std::string("none") : expected))));
  }
  const MinisignPublicKey& key = *match;
  const auto digest = blake2b512(manifest);
  if (!digest) {
    return std::unexpected(invalid("BLAKE2b-512 unavailable"));
  }
  if (!ed25519_verify(key, sig->signature, *digest)) {
    return std::unexpected(invalid("signature does not match the manifest"));
  }
  // The trusted comment (and with it the timestamp) counts only when the
  // global signature covers it together with the signature itself.
  std::string global_message(sig->signature.begin(), sig->signature.end());
  global_message += sig->trusted_comment;
  if (!ed25519_verify(key, sig->global_signature, as_bytes(global_message))) {
    return std::unexpected(invalid("global signature does not match the trusted comment"));
  }
  // The comment's fields are read only here, after the global signature has vouched for them.
  if (auto named = check_signed_file_name(sig->trusted_comment); !named) {
    return std::unexpected(std::move(named.error()));
  }
  return trusted_comment_order(sig->trusted_comment);
}

namespace {

std::string describe_order(const SigningOrder& order) {
  // {epoch 0, signed_at 42} reads "42", while {epoch 3, signed_at 42} reads "42 in epoch 3".
  return std::to_string(order.signed_at) +
         (order.epoch == 0 ? "" : " in epoch " + std::to_string(order.epoch));
}

}  // namespace

Result<void> check_not_rolled_back(const SigningOrder& signed_order, std::string_view manifest_sha256,
                                   const AcceptedSignature& newest) {
  const SigningOrder accepted = newest.order();
  // An older order always fails. An equal order fails only when a digest was recorded for the
  // accepted manifest and this manifest's digest differs from it.
  if (signed_order < accepted) {
    return std::unexpected(fail(
        FailureKind::SIGNATURE, std::string(SIGNATURE_ROLLBACK),
        fail("signed at " + describe_order(signed_order) + ", last accepted " + describe_order(accepted))));
  }
  if (signed_order == accepted && !newest.manifest_sha256.empty() &&
      manifest_sha256 != newest.manifest_sha256) {
    return std::unexpected(fail(FailureKind::SIGNATURE, std::string(SIGNATURE_SAME_TIME_OTHER_MANIFEST),
                                fail("signed at " + describe_order(signed_order) + " over manifest " +
                                     std::string(manifest_sha256) + ", accepted " + newest.manifest_sha256)));
  }
  return {};
}

std::optional<std::string> signed_ahead_note(std::uint64_t signed_at, std::int64_t now) {
  // A zero or negative clock is treated as 0. The difference is taken only once signed_at exceeds
  // the clock, so it cannot wrap. For example, signed_at 1000 with a clock of 400 gives a note of
  // 600 s if that exceeds SIGNED_AHEAD_NOTE_SECONDS.
  const std::uint64_t clock = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  if (signed_at <= clock || signed_at - clock <= SIGNED_AHEAD_NOTE_SECONDS) {
    return std::nullopt;
  }
  return "manifest signed " + std::to_string(signed_at - clock) + " s ahead of this machine's clock";
}

}  // namespace lv
