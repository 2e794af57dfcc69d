/*
 * Loads the release ledger kept in the served tree. When no ledger is there, it rebuilds one from
 * what the tree already serves: the live manifest and the files in the digest folder. Each of
 * those files is re-hashed and must match its name. Rebuilt entries are marked adopted. Files
 * older than the live manifest come first in modification-time order, and the live manifest's
 * entry comes last. Saving writes a temporary file in the served folder and then replaces the
 * ledger with it.
 */
#include "ledger_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/fd_io.hpp"
#include "core/regular_file.hpp"
#include "formats/file_digest.hpp"
#include "formats/launcher_manifest.hpp"
#include "formats/manifest_signature.hpp"
#include "formats/server_layout.hpp"
#include "install/install_paths.hpp"
#include "tree_files.hpp"

namespace lv {

namespace {

// The file's bytes; none when nothing is at the path.
Result<std::optional<std::string>> read_if_there(const std::string& path, std::size_t cap) {
  // Only ENOENT from lstat means "absent"; any other lstat failure falls through, so opening the
  // file reports the error.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  auto fd = open_regular_for_reading(path);
  if (!fd) return std::unexpected(fail("cannot read " + path + ": " + fd.error().message, fd.error()));
  auto text = read_all(fd->get(), cap);
  if (!text) return std::unexpected(fail("cannot read " + path + ": " + text.error().message, text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::string lower(std::string text) {
  // ASCII-only lowercasing, so a manifest's upper-case hex compares equal to the lower-case digest
  // file names.
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

bool is_digest_name(std::string_view name) {
  // A sha256 hex digest is 64 characters; names with upper-case hex are not treated as digest
  // files.
  return name.size() == 64 &&
         std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<ReleaseLedger> adopt_tree(const std::string& output_dir, std::int64_t now) {
  ReleaseLedger ledger;
  const std::string served = join_path(output_dir, served_dir());
  // The manifest is read up to 1 MiB. With no manifest, the ledger holds only the digest-folder
  // files.
  auto manifest_text = read_if_there(join_path(served, MANIFEST_NAME), std::size_t{1} << 20);
  if (!manifest_text) return std::unexpected(manifest_text.error());
  std::optional<LedgerEntry> live;
  if (*manifest_text) {
    auto manifest = decode_launcher_manifest(**manifest_text);
    if (!manifest) {
      return std::unexpected(
          fail("cannot adopt the tree: its manifest.json is not valid: " + manifest.error().message));
    }
    auto manifest_digest = bytes_sha256_hex(**manifest_text);
    if (!manifest_digest) return std::unexpected(manifest_digest.error());
    live.emplace();
    live->version = manifest->version;
    live->sha256 = lower(manifest->sha256);
    live->size = manifest->size;
    // A staged rollout under way stays one: its launcher is the live
    // manifest's too.
    live->staged = manifest->staged;
    // The digest is taken over the manifest's exact bytes, not over the decoded fields.
    live->manifest_sha256 = *manifest_digest;
    live->published_at = now;
    live->adopted = true;
    auto signature = read_if_there(join_path(served, MANIFEST_SIGNATURE_NAME), MANIFEST_SIGNATURE_CAP + 1);
    if (!signature) return std::unexpected(signature.error());
    if (*signature) {
      // An unreadable time is left out here; the signing step reads the same
      // file and refuses with the reason.
      if (auto parsed = parse_minisign_signature(**signature)) {
        if (auto order = trusted_comment_order(parsed->trusted_comment)) {
          live->signed_at = order->signed_at;
          live->epoch = order->epoch;
        }
      }
    }
  }

  struct Found {
    std::string name;
    timespec written;
    std::uint64_t size;
  };
  std::vector<Found> found;
  const std::string digests = join_path(output_dir, served_digest_dir());
  // A missing digest folder is not an error and yields no older entries; any other opendir failure
  // is.
  if (DIR* d = ::opendir(digests.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      struct stat st{};
      // Symlinks, non-regular files and non-digest names are skipped, and fstatat does not follow
      // links.
      if (!is_digest_name(e->d_name) || ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode)) {
        continue;
      }
      found.push_back({e->d_name, st.st_mtim, static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(d);
  } else if (errno != ENOENT) {
    return std::unexpected(fail("cannot list " + digests + ": " + last_os_error().message));
  }
  // Oldest modification time first, with ties broken by nanoseconds, so the adopted entries follow
  // the order the files were written.
  std::ranges::sort(found, [](const Found& a, const Found& b) {
    if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec < b.written.tv_sec;
    return a.written.tv_nsec < b.written.tv_nsec;
  });
  for (const Found& f : found) {
    const std::string path = join_path(digests, f.name);
    // Each file is hashed in full. A name that does not match its bytes stops adoption rather than
    // being recorded.
    auto there = file_sha256_hex(path);
    if (!there)
      return std::unexpected(fail("cannot read " + path + ": " + there.error().message, there.error()));
    if (*there != f.name) {
      return std::unexpected(fail("cannot adopt the tree: " + path +
                                  " does not hold the bytes its name says (sha256 " + *there +
                                  "); it may be served to players: replace it with the right file, or " +
                                  "remove it (and purge it from the CDN) if no manifest names it"));
    }
    // Files named by the live entry's launchers() are skipped here, because the live entry
    // appended last already covers them.
    if (live && std::ranges::count(live->launchers(), f.name) > 0) continue;
    // Older files are known only by digest and size, so no version or signing time is recorded for
    // them.
    LedgerEntry older;
    older.sha256 = f.name;
    older.size = f.size;
    older.published_at = now;
    older.adopted = true;
    ledger.append(std::move(older));
  }
  if (live) ledger.append(std::move(*live));
  return ledger;
}

}  // namespace

std::string published_ledger_path(std::string_view output_dir) {
  return join_path(output_dir, served_file_path(LEDGER_NAME));
}

Result<ReleaseLedger> load_or_adopt_ledger(const std::string& output_dir, std::int64_t now) {
  const std::string path = published_ledger_path(output_dir);
  // A ledger holds one line per release: a megabyte is thousands of releases.
  auto text = read_if_there(path, std::size_t{64} << 20);
  if (!text) return std::unexpected(text.error());
  // An adopted ledger is only returned here; it reaches disk when a caller saves it.
  if (!*text) return adopt_tree(output_dir, now);
  auto ledger = decode_ledger(**text);
  if (!ledger) return std::unexpected(fail(path + ": " + ledger.error().message, ledger.error()));
  return ledger;
}

Result<void> save_ledger(const std::string& output_dir, const ReleaseLedger& ledger) {
  const std::string path = published_ledger_path(output_dir);
  // The temporary file is created in the served folder, which is the folder the ledger path is
  // joined under, and is then replaced onto it.
  auto file = RunFile::create_in(join_path(output_dir, served_dir()), SERVED_FILE_MODE);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write(encode_ledger(ledger)); !w) return w;
  if (auto f = file->flush(); !f) return f;
  return file->replace(path);
}

}  // namespace lv
