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
//
// A download that broke off can go on where it stopped: the bytes already
// in the file count (and are hashed once, when they are taken over), and a
// 206 response that starts exactly there is written after them. Any other
// response starts the file over.
class LauncherFileSink final : public BodySink {
 public:
  // `on_chunk` runs after each chunk is written, with the bytes the file
  // holds so far (those taken over from an earlier try included).
  LauncherFileSink(std::string path, std::function<void(std::uint64_t)> on_chunk);
  ~LauncherFileSink() override;  // closes an unfinished file; its bytes stay
  LauncherFileSink(const LauncherFileSink&) = delete;
  LauncherFileSink& operator=(const LauncherFileSink&) = delete;

  // The most the file may hold: a chunk that would take it past this fails
  // (BOUND_EXCEEDED) before it is written. No limit by default.
  void set_size_limit(std::uint64_t limit) { size_limit_ = limit; }
  // Runs when a file was made fresh for a whole body, before its first byte
  // is written: where the caller records what the bytes will belong to. Its
  // failure ends the transfer.
  void on_fresh_file(std::function<Result<void>(const ResponseHead&)> hook) { on_fresh_ = std::move(hook); }

  // Takes over the file an earlier download left at the path: hashes its
  // bytes and keeps it open to write after them. Returns how many bytes it
  // holds; a file that cannot be read, or holds more than the size limit, is
  // not taken over (the failure says why, and nothing is held open).
  [[nodiscard]] Result<std::uint64_t> take_over_partial();

  // The start of a response body. A 206 whose Content-Range starts at the
  // bytes already held (and, when it says, is of a file of the size limit's
  // length) goes on after them. Any other 206 fails ("does not fit", kind
  // DECODE, and starting_over() turns true): the caller asks again for the
  // whole file. Any other status makes the file afresh (whatever was at its
  // name is removed first; the create is exclusive and follows no link):
  // mode 0600, not inherited by child processes; the digest starts over.
  // Returns the OS error.
  [[nodiscard]] Result<void> open(const ResponseHead& head) override;
  // Writes all of `chunk`, resuming after partial and interrupted writes,
  // then adds it to the digest. A write that fails for lack of space removes
  // the file.
  [[nodiscard]] Result<void> write(std::string_view chunk) override;
  // Makes the complete file executable (0755, set on the descriptor it was
  // written through) and flushes it to the disk before closing, so the
  // rename that installs it can never expose a half-written or
  // non-executable launcher, even after a power loss.
  [[nodiscard]] Result<void> finish();
  // Closes and removes the file, and forgets its bytes: the next response
  // starts it over.
  void discard();

  // Bytes the file holds.
  [[nodiscard]] std::uint64_t written() const noexcept { return written_; }
  // True once a 206 did not fit what the file holds (until the next open).
  [[nodiscard]] bool starting_over() const noexcept { return misfit_; }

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

  [[nodiscard]] Result<void> make_fresh(const ResponseHead& head);

  std::string path_;
  std::function<void(std::uint64_t)> on_chunk_;
  std::function<Result<void>(const ResponseHead&)> on_fresh_;
  std::uint64_t size_limit_ = NO_BODY_LIMIT;
  std::optional<FreshFile> file_;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;  // start of the bytes not yet sent to writeback
  bool misfit_ = false;
  Sha256Stream sha_;  // of the bytes the file holds
};

}  // namespace lv
