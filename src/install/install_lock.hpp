#pragma once

#include <string_view>
#include <utility>

#include "core/failure.hpp"
#include "core/unique_fd.hpp"

namespace lv {

// An exclusive lock on the install directory itself, held while one
// pre-launcher decides on, downloads and puts in place a launcher, so that a
// second one started at the same time (a double click) waits instead of
// writing the same files. The lock is taken with flock on a read-only
// descriptor of the directory: no lock file appears among the install files,
// and the kernel drops the lock when the process ends, however it ends.
class InstallLock {
 public:
  // Blocks until the lock is ours. Returns the OS error when the directory
  // cannot be opened or the file system cannot lock it.
  [[nodiscard]] static Result<InstallLock> acquire(std::string_view install_dir);

  // Move-only; destruction closes the only descriptor, which releases the lock.

 private:
  explicit InstallLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace lv
