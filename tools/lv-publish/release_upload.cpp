#include "release_upload.hpp"

#include <unistd.h>

#include "child_process.hpp"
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
// patches between two digests): once right on the remote they never change.
bool is_digest_named(const std::string& path) {
  return path.starts_with(served_digest_dir() + "/") ||
         path.starts_with(served_manifest_signature_dir() + "/") ||
         path.starts_with(served_patch_dir() + "/");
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

Result<void> RcloneRemote::remove(const std::string& path) {
  // deletefile fails alike for a missing file and any other fault; lsf
  // tells "not there" by its status.
  std::string listed;
  auto there = run_tool({rclone_, "lsf", "--retries", "1", remote_path(path)}, [&](std::string_view bytes) {
    listed.append(bytes);
    return Result<void>{};
  });
  if (!there) return std::unexpected(there.error());
  if (there->status == RCLONE_FILE_NOT_FOUND || there->status == RCLONE_DIRECTORY_NOT_FOUND ||
      (there->status == 0 && listed.empty())) {
    return {};
  }
  if (there->status != 0) return std::unexpected(rclone_failure("look for " + path, *there));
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
    auto local_digest = file_sha256_hex(local);
    if (!local_digest) {
      return std::unexpected(
          fail("cannot read " + local + ": " + local_digest.error().message, local_digest.error()));
    }
    bool was_wrong = false;
    if (is_digest_named(step.path)) {
      // Never changes once right: sent only when missing or wrong.
      auto there = remote.read(step.path);
      if (!there) return std::unexpected(there.error());
      if (*there && (*there)->sha256 == *local_digest) {
        log.push_back("present " + step.path + " (sha256 checked)");
        continue;
      }
      was_wrong = there->has_value();
    }
    if (auto sent = remote.send(local, step.path); !sent) return std::unexpected(sent.error());
    auto back = remote.read(step.path);
    if (!back) return std::unexpected(back.error());
    if (!*back || (*back)->sha256 != *local_digest) {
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
