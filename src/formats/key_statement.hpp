#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "formats/manifest_signature.hpp"

namespace lv {

// A key statement moves players to a new signing key without a new build:
// signed (minisign, like a manifest) by a key they already trust, it adds
// keys and may retire keys. The server keeps it beside the manifest.
inline constexpr std::string_view KEY_STATEMENT_NAME = "keys.txt";
inline constexpr std::string_view KEY_STATEMENT_SIGNATURE_NAME = "keys.txt.minisig";
// A real statement is a few hundred bytes.
inline constexpr std::size_t KEY_STATEMENT_CAP = std::size_t{16} << 10;

// What a refused statement says, as the outermost message.
inline constexpr std::string_view KEY_STATEMENT_INVALID = "key statement is not valid";
inline constexpr std::string_view KEY_STATEMENT_NOT_NEWER =
    "key statement is not newer than the accepted one";
inline constexpr std::string_view KEY_STATEMENT_OTHER_KEY = "key statement signed by another key";
inline constexpr std::string_view KEY_STATEMENT_RETIRED_KEY = "key statement signed by a retired key";

// The statement's text, one item a line, each ended by a line feed:
//   lv-prelauncher key statement 1
//   issued N          (seconds since 1970; a later statement has a larger N)
//   add KEY           (a minisign public key's base64 line)
//   retire KEY
// with at least one "add" or "retire" line.
struct KeyStatement {
  std::uint64_t issued = 0;
  std::vector<MinisignPublicKey> add;
  std::vector<MinisignPublicKey> retire;
  bool operator==(const KeyStatement&) const = default;
};

[[nodiscard]] std::string encode_key_statement(const KeyStatement& statement);
// Exactly the form above; anything else fails (KEY_STATEMENT_INVALID).
[[nodiscard]] Result<KeyStatement> decode_key_statement(std::string_view text);

// The base64 line of a public key, as minisign writes it.
[[nodiscard]] std::string format_minisign_public_key(const MinisignPublicKey& key);

// The keys an install has come to trust beyond the ones it was built with,
// from the statements it accepted: the newest statement's time, the keys
// added, and the key ids retired (a retired id is never trusted again, built
// in or added, whatever a later statement says).
struct TrustedKeys {
  std::uint64_t issued = 0;
  std::vector<MinisignPublicKey> added;
  std::vector<MinisignKeyId> retired;
  bool operator==(const TrustedKeys&) const = default;
};

// The keys a signature may be made by: those built in and those added, less
// every retired one.
[[nodiscard]] std::vector<MinisignPublicKey> effective_signing_keys(
    std::span<const MinisignPublicKey> built_in, const TrustedKeys& trusted);

// Checks `statement_text` under `signature_text` against the keys trusted
// now, refuses one not issued after the accepted one
// (KEY_STATEMENT_NOT_NEWER), and returns what is trusted after it. A key
// the statement adds that is retired (by it or earlier) stays out. A
// signature by a key retired here fails as KEY_STATEMENT_RETIRED_KEY, one
// by any other key not trusted as KEY_STATEMENT_OTHER_KEY (both naming the
// key), any other bad signature as the signature check says.
[[nodiscard]] Result<TrustedKeys> accept_key_statement(std::string_view statement_text,
                                                       std::string_view signature_text,
                                                       std::span<const MinisignPublicKey> built_in,
                                                       const TrustedKeys& trusted);

}  // namespace lv
