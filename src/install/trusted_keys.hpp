#pragma once

#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "formats/key_statement.hpp"

namespace lv {

// The keys this install has come to trust through key statements, kept in
// its own small record beside the signing-time record (TRUSTED_KEYS_FILE_NAME
// with the install directory's other names).

// The record's bytes, one item a line, each ended by a line feed:
//   issued N
//   add KEY        (a minisign public key's base64 line)
//   retired ID     (a key id, 16 lower-case hex digits in the key's byte order)
[[nodiscard]] std::string encode_trusted_keys(const TrustedKeys& trusted);
// Exactly that form; anything else fails.
[[nodiscard]] Result<TrustedKeys> decode_trusted_keys(std::string_view bytes);

// The record. Never fails: a missing, unreadable or malformed record means
// no statement was accepted yet (only the built-in keys are trusted).
[[nodiscard]] TrustedKeys load_trusted_keys(std::string_view install_dir);

// Replaces the record atomically and durably, as the signing-time record is.
// Returns the OS error.
[[nodiscard]] Result<void> save_trusted_keys(std::string_view install_dir, const TrustedKeys& trusted);

}  // namespace lv
