#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "formats/manifest_signature.hpp"
#include "install/install_paths.hpp"

namespace lv {

// The timestamp of the newest signed manifest this install has accepted,
// kept in its own small file beside the state file so the state file's bytes
// stay as they are. It is what lets a build server not roll players back to an
// older signed release.
// Its name (SIGNATURE_TIME_FILE_NAME) and paths are declared with the
// install directory's other names.

// The file's bytes: the time in decimal digits, then a space and the
// manifest's digest (64 lower-case hex digits) when there is one, then a
// space and "epoch:" with the epoch's digits when it is not 0, then a line
// feed. A record of epoch 0 is byte for byte what earlier builds wrote.
[[nodiscard]] std::string encode_signature_time(const AcceptedSignature& accepted);

// Decimal digits, optionally a space and 64 lower-case hex digits, optionally
// a space and "epoch:" with decimal digits, optionally one line feed;
// anything else fails. A record of digits alone (kept before the digest was)
// decodes with no digest, one without an epoch as epoch 0.
[[nodiscard]] Result<AcceptedSignature> decode_signature_time(std::string_view bytes);

// The record. Never fails: a missing, unreadable or malformed record means
// nothing was accepted yet and reads as time 0 with no digest.
[[nodiscard]] AcceptedSignature load_signature_time(std::string_view install_dir);

// Replaces the record atomically: written under the temporary name in the
// same directory, flushed, renamed over the record, the directory flushed. A
// reader sees the old or the new record, never a torn one. Returns the OS
// error. The caller writes only a newer record.
[[nodiscard]] Result<void> save_signature_time(std::string_view install_dir,
                                               const AcceptedSignature& accepted);

}  // namespace lv
