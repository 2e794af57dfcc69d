/*
 * Takes an exclusive flock on the install directory, waiting for any other holder, and hands the
 * descriptor to a move-only owner whose destruction or replacement closes it and so releases the
 * lock.
 */
#include "worker/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace lv {

Result<InstallLock> InstallLock::acquire(std::string_view install_dir) {
  const std::string path(install_dir);
  // Close-on-exec: a launcher started later must not keep the lock alive.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(last_os_error());
  }
  int rc = 0;
  // Blocks until the lock is free; a signal interrupting the wait retries it.
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  return InstallLock(fd);
}

// The moved-from owner keeps -1, so it closes nothing.
InstallLock::InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstallLock::~InstallLock() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the only descriptor releases the flock
  }
}

}  // namespace lv
