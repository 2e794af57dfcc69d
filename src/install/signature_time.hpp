#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "install/install_paths.hpp"

namespace lv {

// The timestamp of the newest signed manifest this install has accepted,
// kept in its own small file beside the state file so the state file's bytes
// stay as they are. It is what lets a build server not roll players back to an
// older signed release.
// Its name (SIGNATURE_TIME_FILE_NAME) and paths are declared with the
// install directory's other names.

// The file's bytes for `timestamp`: decimal digits and a line feed.
[[nodiscard]] std::string encode_signature_time(std::uint64_t timestamp);

// Decimal digits, optionally followed by one line feed; anything else fails.
[[nodiscard]] Result<std::uint64_t> decode_signature_time(std::string_view bytes);

// The recorded timestamp. Never fails: a missing, unreadable or malformed
// record means nothing was accepted yet and reads as 0.
[[nodiscard]] std::uint64_t load_signature_time(std::string_view install_dir);

// Replaces the record with `timestamp` atomically: written under the
// temporary name in the same directory, flushed, renamed over the record,
// the directory flushed. A reader sees the old or the new record, never a
// torn one. Returns the OS error. The caller writes only a newer timestamp.
[[nodiscard]] Result<void> save_signature_time(std::string_view install_dir, std::uint64_t timestamp);

}  // namespace lv
