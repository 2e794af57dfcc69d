#include "worker/launcher_file_sink.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace lv {

LauncherFileSink::LauncherFileSink(std::string path, std::function<void(std::uint64_t)> on_chunk)
    : path_(std::move(path)), on_chunk_(std::move(on_chunk)) {}

LauncherFileSink::~LauncherFileSink() = default;

Result<void> LauncherFileSink::open() {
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

Failure LauncherFileSink::failed(Failure failure) {
  // A file system that ran out of room stays full until the half-written
  // download goes: the player's disk is not left full, and the next run
  // starts afresh anyway. Any other failure keeps what was written.
  if (is_os_error(failure, ENOSPC) || is_os_error(failure, EDQUOT)) {
    file_->remove();
    file_.reset();
  }
  return failure;
}

Result<void> LauncherFileSink::write(std::string_view chunk) {
  if (!file_) {
    return std::unexpected(os_error(EBADF));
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
  if (on_chunk_) {
    on_chunk_(written_);
  }
  return {};
}

void LauncherFileSink::start_writeback() {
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

Result<void> LauncherFileSink::finish() {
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
