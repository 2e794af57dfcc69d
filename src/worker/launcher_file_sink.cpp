#include "worker/launcher_file_sink.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/fd_io.hpp"

namespace lv {

LauncherFileSink::LauncherFileSink(std::string path, std::function<void(std::uint64_t)> on_chunk)
    : path_(std::move(path)), on_chunk_(std::move(on_chunk)) {}

LauncherFileSink::~LauncherFileSink() = default;

Result<std::uint64_t> LauncherFileSink::take_over_partial() {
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

Result<void> LauncherFileSink::open(const ResponseHead& head) {
  misfit_ = false;
  if (head.status != 206) {
    return make_fresh(head);
  }
  // A part is taken only where it continues exactly what the file holds, of
  // a file of the expected length; a part of anything else would splice two
  // files into one.
  const bool fits =
      file_ && written_ > 0 && head.range_start == written_ &&
      (!head.range_complete || *head.range_complete == size_limit_ || size_limit_ == NO_BODY_LIMIT);
  if (!fits) {
    misfit_ = true;
    return std::unexpected(fail(FailureKind::DECODE, std::string(DECODE_BODY_ERROR),
                                fail("the server sent a part that does not continue the partial download")));
  }
  return {};
}

Result<void> LauncherFileSink::make_fresh(const ResponseHead& head) {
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
  if (on_fresh_) {
    if (Result<void> s = on_fresh_(head); !s) {
      return s;
    }
  }
  return {};
}

void LauncherFileSink::discard() {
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
