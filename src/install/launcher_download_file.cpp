#include "install/launcher_download_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/fd_io.hpp"

namespace lv {

Result<std::uint64_t> LauncherDownloadFile::take_over_partial() {
  file_.reset();
  written_ = 0;
  writeback_from_ = 0;
  if (Result<void> s = sha_.reset(); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // Opened as it was made: a link or a FIFO put at the name since is never
  // read or written through.
  Result<FreshFile> file = FreshFile::reopen(path_);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  // The bytes there are hashed once, now, as they would have been had the
  // download not broken off; the digest then goes on with the rest.
  std::uint64_t held = 0;
  std::vector<char> buffer(DIGEST_BLOCK_SIZE);
  const Result<void> read = read_in_blocks(file->fd(), buffer, [&](std::string_view bytes) -> Result<void> {
    if (bytes.size() > size_limit_ - held) {
      return std::unexpected(
          fail(FailureKind::BOUND_EXCEEDED, "the partial download is longer than the launcher"));
    }
    held += bytes.size();
    return sha_.update(bytes);
  });
  if (!read) {
    (void)sha_.reset();
    return std::unexpected(read.error());
  }
  // read_in_blocks read to the end: the next write goes after these bytes.
  file_.emplace(std::move(*file));
  written_ = held;
  writeback_from_ = held;
  return held;
}

Result<void> LauncherDownloadFile::make_fresh() {
  file_.reset();
  written_ = 0;
  writeback_from_ = 0;
  if (Result<void> s = sha_.reset(); !s) {
    return s;
  }
  // Made fresh, never opened through what was left at its name: a link there
  // (to some other file of the user's) would have that file overwritten and
  // made executable, and a FIFO would block the open for ever.
  Result<FreshFile> file = FreshFile::create(path_, 0600);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  file_.emplace(std::move(*file));
  return {};
}

void LauncherDownloadFile::discard() {
  if (file_) {
    file_->remove();
    file_.reset();
  } else {
    (void)clear_name(path_);
  }
  written_ = 0;
  writeback_from_ = 0;
  (void)sha_.reset();
}

Failure LauncherDownloadFile::failed(Failure failure) {
  // A file system that ran out of room stays full until the half-written
  // download goes: the player's disk is not left full, and the next run
  // starts afresh anyway. Any other failure keeps what was written.
  if (is_os_error(failure, ENOSPC) || is_os_error(failure, EDQUOT)) {
    file_->remove();
    file_.reset();
  }
  return failure;
}

Result<void> LauncherDownloadFile::write(std::string_view chunk) {
  if (!file_) {
    return std::unexpected(os_error(EBADF));
  }
  if (chunk.size() > size_limit_ - written_) {
    return std::unexpected(
        fail(FailureKind::BOUND_EXCEEDED,
             "the server sent more than the " + std::to_string(size_limit_) + " bytes expected"));
  }
  if (Result<void> s = file_->write(chunk); !s) {
    return std::unexpected(failed(std::move(s.error())));
  }
  written_ += chunk.size();
  // Hashed once it is in the file: the digest covers exactly the bytes the
  // file holds, in their order, while they are still in the cache.
  if (Result<void> s = sha_.update(chunk); !s) {
    return s;
  }
  start_writeback();
  return {};
}

void LauncherDownloadFile::start_writeback() {
  if (written_ - writeback_from_ < WRITEBACK_STEP) {
    return;
  }
  // SYNC_FILE_RANGE_WRITE alone only queues the pages and returns without
  // waiting for the disk. It is a hint: finish()'s fsync stays what makes
  // the file durable and reports any write error, so a failure here is left
  // to it.
  (void)::sync_file_range(file_->fd(), static_cast<off_t>(writeback_from_),
                          static_cast<off_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
  writeback_from_ = written_;
}

Result<void> LauncherDownloadFile::finish() {
  if (!file_) {
    return std::unexpected(os_error(EBADF));
  }
  if (Result<void> s = file_->set_mode(0755); !s) {
    return s;
  }
  Result<void> flushed = file_->flush_and_close();
  if (!flushed) {
    return std::unexpected(failed(std::move(flushed.error())));
  }
  file_.reset();
  return {};
}

}  // namespace lv
