#include "release_upload.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "child_process.hpp"
#include "core/decimal.hpp"
#include "core/regular_file.hpp"
#include "formats/file_digest.hpp"
#include "formats/server_layout.hpp"
#include "install/install_paths.hpp"
#include "ledger_file.hpp"
#include "tree_lock.hpp"

namespace lv {

namespace {

// rclone's exit statuses for a path that is not there.
constexpr int RCLONE_DIRECTORY_NOT_FOUND = 3;
constexpr int RCLONE_FILE_NOT_FOUND = 4;

std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  const auto nl = t.find_last_of('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

Failure rclone_failure(const std::string& what, const ChildExit& exit) {
  return fail("rclone could not " + what + " (exit status " + std::to_string(exit.status) +
              "): " + last_line(exit.errors));
}

// Files whose name says their bytes (launchers, manifests' own signatures,
// patches between two digests, key statements and theirs): once right on
// the remote they never change.
bool is_digest_named(const std::string& path) {
  return path.starts_with(served_digest_dir() + "/") ||
         path.starts_with(served_manifest_signature_dir() + "/") ||
         path.starts_with(served_key_statement_dir() + "/") || path.starts_with(served_patch_dir() + "/");
}

// The local file to send: its size and digest, of one open file.
Result<RemoteFile> local_sha256_and_size(const std::string& local) {
  const auto cannot_read = [&](const Failure& why) {
    return fail("cannot read " + local + ": " + why.message, why);
  };
  auto fd = open_regular_for_reading(local);
  if (!fd) return std::unexpected(cannot_read(fd.error()));
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(cannot_read(last_os_error()));
  auto digest = fd_sha256_hex(fd->get());
  if (!digest) return std::unexpected(cannot_read(digest.error()));
  return RemoteFile{static_cast<std::uint64_t>(st.st_size), std::move(*digest)};
}

enum class RemoteCopy { MISSING, SAME, OTHER };

// What the remote holds at `path` against the local file. Its size is
// listed first, so a file of another length (another release at a fixed
// name, a cut upload) is never downloaded; one of the same or an unknown
// length is read back and judged by its SHA-256.
Result<RemoteCopy> compare_with_remote(RemoteStore& remote, const std::string& path,
                                       const RemoteFile& local) {
  auto size = remote.size(path);
  if (!size) return std::unexpected(size.error());
  if (!*size) return RemoteCopy::MISSING;
  if (**size != local.size && **size != RemoteStore::UNKNOWN_SIZE) return RemoteCopy::OTHER;
  auto there = remote.read(path);
  if (!there) return std::unexpected(there.error());
  if (!*there) return RemoteCopy::MISSING;
  return (*there)->sha256 == local.sha256 ? RemoteCopy::SAME : RemoteCopy::OTHER;
}

}  // namespace

std::string RcloneRemote::remote_path(const std::string& path) const {
  if (remote_.ends_with(':') || remote_.ends_with('/')) return remote_ + path;
  return remote_ + "/" + path;
}

Result<void> RcloneRemote::send(const std::string& local, const std::string& path) {
  // --no-check-dest: sent whatever the remote says of sizes and times; the
  // read-back below is the check.
  auto ran = run_tool({rclone_, "copyto", "--no-check-dest", "--retries", "1", local, remote_path(path)},
                      [](std::string_view) -> Result<void> { return {}; });
  if (!ran) return std::unexpected(ran.error());
  if (ran->status != 0) return std::unexpected(rclone_failure("send " + path, *ran));
  return {};
}

Result<std::optional<RemoteFile>> RcloneRemote::read(const std::string& path) {
  Sha256Stream hash;
  if (auto reset = hash.reset(); !reset) return std::unexpected(reset.error());
  RemoteFile file;
  auto ran = run_tool({rclone_, "cat", "--retries", "1", remote_path(path)}, [&](std::string_view bytes) {
    file.size += bytes.size();
    return hash.update(bytes);
  });
  if (!ran) return std::unexpected(ran.error());
  if (ran->status == RCLONE_FILE_NOT_FOUND || ran->status == RCLONE_DIRECTORY_NOT_FOUND) {
    return std::optional<RemoteFile>();
  }
  if (ran->status != 0) return std::unexpected(rclone_failure("read " + path + " back", *ran));
  auto digest = hash.finish_hex();
  if (!digest) return std::unexpected(digest.error());
  file.sha256 = std::move(*digest);
  return std::optional<RemoteFile>(std::move(file));
}

Result<std::optional<std::string>> RcloneRemote::list(const std::string& path, const char* format) {
  std::string listed;
  auto there = run_tool({rclone_, "lsf", "--retries", "1", "--format", format, remote_path(path)},
                        [&](std::string_view bytes) {
                          listed.append(bytes);
                          return Result<void>{};
                        });
  if (!there) return std::unexpected(there.error());
  if (there->status == RCLONE_FILE_NOT_FOUND || there->status == RCLONE_DIRECTORY_NOT_FOUND ||
      (there->status == 0 && listed.empty())) {
    return std::optional<std::string>();
  }
  if (there->status != 0) return std::unexpected(rclone_failure("look for " + path, *there));
  return std::optional<std::string>(std::move(listed));
}

Result<std::optional<std::uint64_t>> RcloneRemote::size(const std::string& path) {
  auto listed = list(path, "s");
  if (!listed) return std::unexpected(listed.error());
  if (!*listed) return std::optional<std::uint64_t>();
  std::string_view text = **listed;
  if (text.ends_with('\n')) text.remove_suffix(1);
  // rclone lists a size a backend does not know as -1.
  if (text == "-1") return std::optional<std::uint64_t>(UNKNOWN_SIZE);
  // One file lists as one line; anything else (a folder by that name) is
  // not a file the upload can compare.
  const auto bytes = parse_decimal(text);
  if (!bytes)
    return std::unexpected(fail("rclone lists " + path + " as no single file: " + last_line(**listed)));
  return bytes;
}

Result<void> RcloneRemote::remove(const std::string& path) {
  // deletefile fails alike for a missing file and any other fault; lsf
  // tells "not there" by its status.
  auto there = list(path, "p");
  if (!there) return std::unexpected(there.error());
  if (!*there) return {};
  auto ran = run_tool({rclone_, "deletefile", "--retries", "1", remote_path(path)},
                      [](std::string_view) -> Result<void> { return {}; });
  if (!ran) return std::unexpected(ran.error());
  if (ran->status != 0 && ran->status != RCLONE_FILE_NOT_FOUND && ran->status != RCLONE_DIRECTORY_NOT_FOUND) {
    return std::unexpected(rclone_failure("remove " + path, *ran));
  }
  return {};
}

Result<void> upload_tree(const std::string& output_dir, RemoteStore& remote,
                         std::chrono::milliseconds lock_wait, std::vector<std::string>& log) {
  auto lock = TreeLock::acquire(output_dir, lock_wait);
  if (!lock) {
    if (is_os_error(lock.error(), EWOULDBLOCK)) {
      return std::unexpected(fail(
          "an lv-publish run is writing " + output_dir + "; nothing was sent: upload once it has finished",
          lock.error()));
    }
    return std::unexpected(fail("cannot lock " + output_dir + ": " + lock.error().message, lock.error()));
  }
  if (::access(published_ledger_path(output_dir).c_str(), F_OK) != 0) {
    return std::unexpected(fail(output_dir + " has no release ledger (" + std::string(served_dir()) + "/" +
                                std::string(LEDGER_NAME) + "): publish into it with lv-publish first"));
  }
  auto ledger = load_or_adopt_ledger(output_dir, 0);
  if (!ledger) return std::unexpected(ledger.error());
  for (const UploadStep& step : upload_plan(*ledger)) {
    if (step.kind == UploadStep::Kind::REMOVE) {
      if (auto gone = remote.remove(step.path); !gone) return std::unexpected(gone.error());
      log.push_back("removed " + step.path);
      continue;
    }
    const std::string local = join_path(output_dir, step.path);
    auto local_file = local_sha256_and_size(local);
    if (!local_file) return std::unexpected(local_file.error());
    const std::string& local_digest = local_file->sha256;
    auto there = compare_with_remote(remote, step.path, *local_file);
    if (!there) return std::unexpected(there.error());
    if (*there == RemoteCopy::SAME) {
      log.push_back("present " + step.path + " (sha256 checked)");
      continue;
    }
    // A digest-named file never changes once right: other bytes there are
    // a cut upload, which an edge may hold.
    const bool was_wrong = *there == RemoteCopy::OTHER && is_digest_named(step.path);
    if (auto sent = remote.send(local, step.path); !sent) return std::unexpected(sent.error());
    auto back = remote.read(step.path);
    if (!back) return std::unexpected(back.error());
    if (!*back || (*back)->sha256 != local_digest) {
      return std::unexpected(
          fail(step.path + " on the remote does not hold what was sent" +
               (*back ? " (" + std::to_string((*back)->size) + " bytes, sha256 " + (*back)->sha256 + ")"
                      : std::string(" (it is not there)")) +
               ": nothing after it was uploaded; upload again"));
    }
    log.push_back("sent " + step.path + " (" + std::to_string((*back)->size) + " bytes, sha256 checked)" +
                  (was_wrong ? "; it held other bytes before: purge it from the CDN" : ""));
  }
  return {};
}

}  // namespace lv
