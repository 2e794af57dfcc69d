#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "formats/file_digest.hpp"
#include "install/atomic_file.hpp"
#include "worker/http_client.hpp"

namespace lv {

// Streams a download into the launcher's temporary file, one chunk at a
// time, so the body is never held whole, and hashes each chunk as it is
// written, so the file is never read back for its digest. The file lives
// beside the launcher (same file system), so it can later be renamed over it
// in one step.
class LauncherFileSink final : public BodySink {
 public:
  // `on_chunk` runs after each chunk is written, with the bytes written so far.
  LauncherFileSink(std::string path, std::function<void(std::uint64_t)> on_chunk);
  ~LauncherFileSink() override;  // closes an unfinished file; its bytes stay
  LauncherFileSink(const LauncherFileSink&) = delete;
  LauncherFileSink& operator=(const LauncherFileSink&) = delete;

  // Creates the file afresh (whatever was at its name is removed first; the
  // create is exclusive and follows no link): mode 0600, not inherited by
  // child processes; the digest starts over. Returns the OS error.
  [[nodiscard]] Result<void> open() override;
  // Writes all of `chunk`, resuming after partial and interrupted writes,
  // then adds it to the digest. A write that fails for lack of space removes
  // the file.
  [[nodiscard]] Result<void> write(std::string_view chunk) override;
  // Makes the complete file executable (0755, set on the descriptor it was
  // written through) and flushes it to the disk before closing, so the
  // rename that installs it can never expose a half-written or
  // non-executable launcher, even after a power loss.
  [[nodiscard]] Result<void> finish();

  // SHA-256 of every byte written since the last open(), as 64 lower-case
  // hex digits: the digest `file_sha256_hex` would give of the finished
  // file. Once per open().
  [[nodiscard]] Result<std::string> sha256_hex() { return sha_.finish_hex(); }

 private:
  // Bytes written between two requests to start writing back to the disk.
  static constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{8} << 20;

  // Once WRITEBACK_STEP bytes have gathered since the last call, asks the
  // kernel to start writing them to the disk. The file has to reach the disk
  // before it is installed anyway; started while the download runs, the
  // writing overlaps the network instead of all of it waiting in finish()'s
  // fsync (about a second for 1 GiB here). The pages stay cached, so the
  // launcher started next reads from memory.
  void start_writeback();

  // `failure` of a write or flush, as it is; for lack of space (ENOSPC,
  // EDQUOT) the file is closed and removed first.
  Failure failed(Failure failure);

  std::string path_;
  std::function<void(std::uint64_t)> on_chunk_;
  std::optional<FreshFile> file_;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;  // start of the bytes not yet sent to writeback
  Sha256Stream sha_;                  // of the bytes written since open()
};

}  // namespace lv
