#include "install/launcher_digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "core/decimal.hpp"
#include "core/regular_file.hpp"
#include "formats/file_digest.hpp"
#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"
#include "install/small_record.hpp"

namespace lv {

namespace {

constexpr std::size_t SHA256_HEX_LENGTH = 64;

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == SHA256_HEX_LENGTH &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// One decimal field of the record, ending at a space or at the end.
template <class Int>
bool take_number(std::string_view& rest, Int& out) {
  const std::size_t end = std::min(rest.find(' '), rest.size());
  std::string_view field = rest.substr(0, end);
  // Times before 1970 are negative; nothing else is.
  const bool negative = std::is_signed_v<Int> && field.starts_with('-');
  if (negative) {
    field.remove_prefix(1);
  }
  const std::optional<std::uint64_t> value = parse_decimal(field);
  const auto largest = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  if (!value || *value > largest + (negative ? 1 : 0)) {
    return false;
  }
  out = negative ? static_cast<Int>(-static_cast<Int>(*value - 1) - 1) : static_cast<Int>(*value);
  rest.remove_prefix(end == rest.size() ? end : end + 1);
  return true;
}

struct OpenedLauncher {
  UniqueFd fd;
  FileIdentity identity;  // when it was opened
};

// The installed launcher, opened as it will be started (following a link);
// only a regular file is opened and described.
Result<OpenedLauncher> open_launcher(std::string_view install_dir) {
  Result<UniqueFd> opened = open_regular_for_reading(launcher_path(install_dir));
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  struct stat st{};
  if (::fstat(opened->get(), &st) != 0) {
    return std::unexpected(last_os_error());
  }
  return OpenedLauncher{std::move(*opened), identity_of(st)};
}

// The record, when it may stand for the launcher of `identity`: the same
// identity, and written clearly after the launcher last changed. On a file
// system whose timestamps are coarse (whole seconds on ext4 with 128-byte
// inodes, and others), a launcher changed in the same tick as the record was
// written keeps the identity the record holds; only the record's own
// timestamp, taken from the same clock at the same granularity, tells that
// apart (git's rule for racily clean index entries). A record not written
// strictly after the launcher's last change is not trusted: the launcher is
// hashed, and recording it again later makes the record clearly newer.
std::optional<LauncherDigest> load_trusted_digest(std::string_view install_dir,
                                                  const FileIdentity& identity) {
  struct stat record_st{};
  const std::optional<std::string> bytes =
      read_small_record(launcher_digest_path(install_dir), SMALL_RECORD_LIMIT, &record_st);
  if (!bytes) {
    return std::nullopt;
  }
  Result<LauncherDigest> known = decode_launcher_digest(*bytes);
  if (!known || known->identity != identity) {
    return std::nullopt;
  }
  const std::int64_t written_ns = nanoseconds(record_st.st_mtim);
  if (identity.ctime_ns >= written_ns || identity.mtime_ns >= written_ns) {
    return std::nullopt;
  }
  return std::move(*known);
}

}  // namespace

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{.device = static_cast<std::uint64_t>(st.st_dev),
                      .inode = static_cast<std::uint64_t>(st.st_ino),
                      .size = static_cast<std::uint64_t>(st.st_size),
                      .mtime_ns = nanoseconds(st.st_mtim),
                      .ctime_ns = nanoseconds(st.st_ctim)};
}

std::string encode_launcher_digest(const LauncherDigest& digest) {
  const FileIdentity& id = digest.identity;
  return digest.sha256 + ' ' + std::to_string(id.device) + ' ' + std::to_string(id.inode) + ' ' +
         std::to_string(id.size) + ' ' + std::to_string(id.mtime_ns) + ' ' + std::to_string(id.ctime_ns) +
         '\n';
}

Result<LauncherDigest> decode_launcher_digest(std::string_view bytes) {
  const auto malformed = [] {
    return std::unexpected(fail(FailureKind::DECODE, "not a launcher digest record"));
  };
  if (!bytes.ends_with('\n')) {
    return malformed();
  }
  bytes.remove_suffix(1);
  LauncherDigest digest;
  if (bytes.size() < SHA256_HEX_LENGTH + 1 || bytes[SHA256_HEX_LENGTH] != ' ' ||
      !is_sha256_hex(bytes.substr(0, SHA256_HEX_LENGTH))) {
    return malformed();
  }
  digest.sha256 = bytes.substr(0, SHA256_HEX_LENGTH);
  std::string_view rest = bytes.substr(SHA256_HEX_LENGTH + 1);
  FileIdentity& id = digest.identity;
  if (!take_number(rest, id.device) || !take_number(rest, id.inode) || !take_number(rest, id.size) ||
      !take_number(rest, id.mtime_ns) || !take_number(rest, id.ctime_ns) || !rest.empty()) {
    return malformed();
  }
  return digest;
}

std::optional<LauncherDigest> load_launcher_digest(std::string_view install_dir) {
  return load_small_record(launcher_digest_path(install_dir), decode_launcher_digest);
}

Result<void> save_launcher_digest(std::string_view install_dir, const LauncherDigest& digest) {
  return write_file_atomically(launcher_digest_path(install_dir), encode_launcher_digest(digest),
                               AtomicWrite{.mode = 0600, .tmp_path = launcher_digest_tmp_path(install_dir)});
}

Result<std::string> installed_launcher_sha256(std::string_view install_dir,
                                              std::string_view expected_sha256) {
  Result<OpenedLauncher> opened = open_launcher(install_dir);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  const FileIdentity identity = opened->identity;
  if (std::optional<LauncherDigest> known = load_trusted_digest(install_dir, identity)) {
    return std::move(known->sha256);
  }
  Result<std::string> sha256 = fd_sha256_hex(opened->fd.get());
  if (!sha256) {
    return sha256;
  }
  // Recorded only when the file held still while it was read (a launcher
  // being written meanwhile would otherwise be vouched for by a digest of
  // other bytes) and when it is the launcher the server offers: a stale one
  // is replaced next, and the new one recorded then. A record that cannot be
  // written costs the next start one more hash, nothing else.
  struct stat after{};
  if (*sha256 == expected_sha256 && ::fstat(opened->fd.get(), &after) == 0 &&
      identity_of(after) == identity) {
    (void)save_launcher_digest(install_dir, LauncherDigest{*sha256, identity});
  }
  return sha256;
}

Result<void> record_installed_launcher(std::string_view install_dir, std::string_view sha256) {
  Result<OpenedLauncher> opened = open_launcher(install_dir);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return save_launcher_digest(install_dir, LauncherDigest{std::string(sha256), opened->identity});
}

}  // namespace lv
