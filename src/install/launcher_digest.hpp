#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace lv {

// What tells one file from another without reading it: where it lives, its
// size, and when its bytes and its inode last changed, to the nanosecond.
// The change time cannot be set by an unprivileged process (touch sets the
// modification time back, never the change time), so a launcher edited in
// place never keeps its identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

[[nodiscard]] FileIdentity identity_of(const struct stat& st);

// The launcher's digest as last computed or installed, and the identity of
// the file it belongs to.
struct LauncherDigest {
  std::string sha256;  // 64 lower-case hex digits
  FileIdentity identity;
  bool operator==(const LauncherDigest&) const = default;
};

// "SHA256 DEVICE INODE SIZE MTIME_NS CTIME_NS\n", all in decimal but the digest.
[[nodiscard]] std::string encode_launcher_digest(const LauncherDigest& digest);
[[nodiscard]] Result<LauncherDigest> decode_launcher_digest(std::string_view bytes);

// The record of `install_dir`, or nothing when it is missing or not one of
// ours (garbled, too long, a link, a FIFO...).
[[nodiscard]] std::optional<LauncherDigest> load_launcher_digest(std::string_view install_dir);

// Replaces the record in one step (a fresh file, flushed, renamed over it).
// The rename is not flushed: a record lost in a power cut only costs the
// next start one hash.
[[nodiscard]] Result<void> save_launcher_digest(std::string_view install_dir, const LauncherDigest& digest);

// The SHA-256 of the installed launcher (following a link, as starting it
// does). When the launcher's identity is the recorded one, and the record
// was written strictly after the launcher last changed (by the file system's
// own timestamps, so coarse ones cannot hide a change made in the same tick),
// the recorded digest stands for it and nothing is read; otherwise it is
// hashed. A digest
// hashed from a file that kept its identity while it was read, and that
// equals `expected_sha256`, is recorded for the next start. Fails with the OS
// error when there is no regular file to read.
[[nodiscard]] Result<std::string> installed_launcher_sha256(std::string_view install_dir,
                                                            std::string_view expected_sha256);

// Records `sha256` for the launcher as it is now in `install_dir`: called
// right after a launcher whose digest was checked has been put in place.
[[nodiscard]] Result<void> record_installed_launcher(std::string_view install_dir, std::string_view sha256);

}  // namespace lv
