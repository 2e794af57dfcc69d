#pragma once

#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "formats/launcher_manifest.hpp"

namespace lv {

// The launcher version this program installed last.
struct LocalState {
  std::string version;
  bool operator==(const LocalState&) const = default;
};

// Reads the state file of `install_dir`. Never fails: a missing, unreadable,
// non-UTF-8 or undecodable file reads as the empty version.
[[nodiscard]] LocalState load_local_state(std::string_view install_dir);

// Decodes state-file bytes (object form with a string `version`, or a
// one-element array); exposed for tests and fuzzing.
[[nodiscard]] Result<LocalState> decode_local_state(std::string_view bytes);

// The exact bytes written for `version`: "{\n  \"version\": \"...\"\n}".
[[nodiscard]] std::string encode_local_state(std::string_view version);

// Replaces the state file atomically (a fresh temporary file beside it,
// flushed, then renamed over it); returns the OS error on failure, leaving the
// previous state file as it was.
[[nodiscard]] Result<void> save_local_state(std::string_view install_dir, std::string_view version);

// True when the installed launcher must be downloaded again: missing, a
// different recorded version, or a different digest (the recorded one when
// the file is unchanged since it was recorded; see launcher_digest.hpp).
// Never fails.
[[nodiscard]] bool launcher_needs_update(std::string_view install_dir, const LauncherManifest& manifest);

// Why an update is due, for the log: what launcher_needs_update decides on.
struct UpdateReason {
  enum Why { CURRENT, NO_LAUNCHER, VERSION_DIFFERS, DIGEST_DIFFERS };
  Why why = CURRENT;
  std::string installed_version;  // as the state file records it ("" for none; not read without a launcher)
  std::string installed_sha256;   // with DIGEST_DIFFERS, when the file could be read
};

// launcher_needs_update with its reason. Never fails.
[[nodiscard]] UpdateReason update_reason(std::string_view install_dir, const LauncherManifest& manifest);

}  // namespace lv
