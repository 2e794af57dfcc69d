#include "worker/launcher_file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fd_io.hpp"

namespace lv {

LauncherFileSink::LauncherFileSink(std::string path, std::function<void(std::uint64_t)> on_chunk)
    : path_(std::move(path)), on_chunk_(std::move(on_chunk)) {}

LauncherFileSink::~LauncherFileSink() = default;

Result<void> LauncherFileSink::open() {
  fd_.reset();
  written_ = 0;
  writeback_from_ = 0;
  if (Result<void> s = sha_.reset(); !s) {
    return s;
  }
  // Made fresh, never opened through what was left at its name: a link there
  // (to some other file of the user's) would have that file overwritten and
  // made executable, and a FIFO would block the open for ever. The unlink
  // may fail for want of anything to remove; if something stays in the way,
  // the exclusive create says what.
  ::unlink(path_.c_str());
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd_) {
    return std::unexpected(last_os_error());
  }
  return {};
}

Result<void> set_launcher_permissions(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(last_os_error());
  }
  if (retry_eintr([&] { return ::fchmod(fd, 0755); }) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

Failure LauncherFileSink::failed(int err) {
  // A file system that ran out of room stays full until the half-written
  // download goes: the player's disk is not left full, and the next run
  // starts afresh anyway. Any other failure keeps what was written.
  if (err == ENOSPC || err == EDQUOT) {
    fd_.reset();
    ::unlink(path_.c_str());
  }
  return os_error(err);
}

Result<void> LauncherFileSink::write(std::string_view chunk) {
  if (!fd_) {
    return std::unexpected(os_error(EBADF));
  }
  if (Result<void> s = write_all(fd_.get(), chunk); !s) {
    // errno still holds an OS error's kind; a write that accepted nothing
    // leaves it 0 and keeps the file.
    if (errno != 0) {
      return std::unexpected(failed(errno));
    }
    return s;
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
  (void)::sync_file_range(fd_.get(), static_cast<off_t>(writeback_from_),
                          static_cast<off_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
  writeback_from_ = written_;
}

Result<void> LauncherFileSink::finish() {
  if (!fd_) {
    return std::unexpected(os_error(EBADF));
  }
  if (Result<void> s = set_launcher_permissions(fd_.get()); !s) {
    return s;
  }
  if (retry_eintr([&] { return ::fsync(fd_.get()); }) != 0) {
    return std::unexpected(failed(errno));
  }
  const int fd = fd_.release();
  // Linux releases the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(failed(errno));
  }
  return {};
}

}  // namespace lv
