#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "formats/file_digest.hpp"
#include "install/atomic_file.hpp"

namespace lv {

// The launcher's temporary file while it is downloaded: written one chunk at
// a time, so the body is never held whole, and hashed as each chunk goes in,
// so the file is never read back for its digest. It lives beside the
// launcher (same file system), so it can later be renamed over it in one
// step. The transfer only feeds it bytes; every step on the disk is here.
class LauncherDownloadFile {
 public:
  static constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();

  explicit LauncherDownloadFile(std::string path) : path_(std::move(path)) {}

  // The most the file may hold: a chunk that would take it past this fails
  // (BOUND_EXCEEDED) before it is written. No limit by default.
  void set_size_limit(std::uint64_t limit) { size_limit_ = limit; }
  [[nodiscard]] std::uint64_t size_limit() const noexcept { return size_limit_; }

  // Takes over the file an earlier download left at the path: hashes its
  // bytes and keeps it open to write after them. Returns how many bytes it
  // holds; a file that cannot be read, or holds more than the size limit, is
  // not taken over (the failure says why, and nothing is held open).
  [[nodiscard]] Result<std::uint64_t> take_over_partial();

  // Makes the file afresh: whatever was at its name is removed first; the
  // create is exclusive and follows no link; mode 0600, not inherited by
  // child processes; the digest starts over. Returns the OS error.
  [[nodiscard]] Result<void> make_fresh();

  // True while a file is open to be written.
  [[nodiscard]] bool is_open() const noexcept { return file_.has_value(); }

  // Writes all of `chunk`, resuming after partial and interrupted writes,
  // then adds it to the digest. A write that fails for lack of space removes
  // the file.
  [[nodiscard]] Result<void> write(std::string_view chunk);

  // Makes the complete file executable (0755, set on the descriptor it was
  // written through) and flushes it to the disk before closing, so the
  // rename that installs it can never expose a half-written or
  // non-executable launcher, even after a power loss.
  [[nodiscard]] Result<void> finish();

  // Closes and removes the file, and forgets its bytes.
  void discard();

  // Bytes the file holds.
  [[nodiscard]] std::uint64_t written() const noexcept { return written_; }

  // SHA-256 of every byte the file holds, as 64 lower-case hex digits: the
  // digest `file_sha256_hex` would give of the finished file. Once per
  // file.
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
  std::uint64_t size_limit_ = NO_LIMIT;
  std::optional<FreshFile> file_;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;  // start of the bytes not yet sent to writeback
  Sha256Stream sha_;                  // of the bytes the file holds
};

}  // namespace lv
