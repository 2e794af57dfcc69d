#include "worker/launcher_file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace lv {

LauncherFileSink::LauncherFileSink(std::string path, std::function<void(std::uint64_t)> on_chunk)
    : path_(std::move(path)), on_chunk_(std::move(on_chunk)) {}

LauncherFileSink::~LauncherFileSink() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Result<void> LauncherFileSink::open() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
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
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

Result<void> set_launcher_permissions(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(last_os_error());
  }
  int rc = 0;
  do {
    rc = ::fchmod(fd, 0755);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

Failure LauncherFileSink::failed(int err) {
  // A file system that ran out of room stays full until the half-written
  // download goes: the player's disk is not left full, and the next run
  // starts afresh anyway. Any other failure keeps what was written.
  if (err == ENOSPC || err == EDQUOT) {
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
    }
    ::unlink(path_.c_str());
  }
  return os_error(err);
}

Result<void> LauncherFileSink::write(std::string_view chunk) {
  if (fd_ < 0) {
    return std::unexpected(os_error(EBADF));
  }
  const char* p = chunk.data();
  std::size_t left = chunk.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(failed(errno));
    }
    if (n == 0) {
      return std::unexpected(fail("failed to write whole buffer"));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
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
  (void)::sync_file_range(fd_, static_cast<off_t>(writeback_from_),
                          static_cast<off_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
  writeback_from_ = written_;
}

Result<void> LauncherFileSink::finish() {
  if (fd_ < 0) {
    return std::unexpected(os_error(EBADF));
  }
  if (Result<void> s = set_launcher_permissions(fd_); !s) {
    return s;
  }
  int rc = 0;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return std::unexpected(failed(errno));
  }
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(failed(errno));
  }
  return {};
}

}  // namespace lv
