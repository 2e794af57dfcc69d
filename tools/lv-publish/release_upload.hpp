#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "upload_plan.hpp"

namespace lv {

// What is at a path of the remote: its size and SHA-256.
struct RemoteFile {
  std::uint64_t size = 0;
  std::string sha256;
};

// A place a tree is uploaded to. The real one is rclone's; tests may put
// their own in.
class RemoteStore {
 public:
  virtual ~RemoteStore() = default;
  // Sends the local file to `path`, replacing what is there.
  [[nodiscard]] virtual Result<void> send(const std::string& local, const std::string& path) = 0;
  // Reads back what is at `path` (all of it: the only check every kind of
  // storage allows); none when nothing is there.
  [[nodiscard]] virtual Result<std::optional<RemoteFile>> read(const std::string& path) = 0;
  // The size of what is at `path` (storage lists it without sending the
  // bytes), UNKNOWN_SIZE where the storage does not say; none when nothing
  // is there.
  [[nodiscard]] virtual Result<std::optional<std::uint64_t>> size(const std::string& path) = 0;
  static constexpr std::uint64_t UNKNOWN_SIZE = ~std::uint64_t{0};
  // Removes `path`; nothing there is success.
  [[nodiscard]] virtual Result<void> remove(const std::string& path) = 0;
};

// rclone (https://rclone.org, Debian `rclone`), which reaches S3, GCS, Azure,
// R2, SFTP, WebDAV and more; `remote` is what rclone takes ("origin:site",
// configured with `rclone config` or RCLONE_CONFIG_* variables).
class RcloneRemote final : public RemoteStore {
 public:
  explicit RcloneRemote(std::string remote, std::string rclone = "rclone")
      : remote_(std::move(remote)), rclone_(std::move(rclone)) {}
  [[nodiscard]] Result<void> send(const std::string& local, const std::string& path) override;
  [[nodiscard]] Result<std::optional<RemoteFile>> read(const std::string& path) override;
  [[nodiscard]] Result<std::optional<std::uint64_t>> size(const std::string& path) override;
  [[nodiscard]] Result<void> remove(const std::string& path) override;
  // "origin:site" and "launcher/x" give "origin:site/launcher/x".
  [[nodiscard]] std::string remote_path(const std::string& path) const;

 private:
  // What `rclone lsf --format FORMAT` lists at `path`; none when nothing is
  // there.
  [[nodiscard]] Result<std::optional<std::string>> list(const std::string& path, const char* format);
  std::string remote_;
  std::string rclone_;
};

// Sends the tree at `output_dir` to `remote` by `upload_plan` of its ledger,
// holding the tree's lock so no release is written meanwhile. Each file is
// read back from the remote after it is sent and must hold the bytes of the
// local one. A file already there with the right bytes (its size listed,
// then its SHA-256 read back) is not sent again, fixed names too: a
// fixed-name launcher sent again would get a new ETag and Last-Modified,
// and every download of it under way would start over. A digest-named file
// there with other bytes (a cut upload) is sent again and named for
// purging. The first failure stops the upload before any later step: the
// manifest never goes ahead of its files. Each line of `log` is one step
// done.
[[nodiscard]] Result<void> upload_tree(const std::string& output_dir, RemoteStore& remote,
                                       std::chrono::milliseconds lock_wait, std::vector<std::string>& log);

}  // namespace lv
