#pragma once

#include <chrono>
#include <string>

#include "core/failure.hpp"
#include "core/unique_fd.hpp"

namespace lv {

// How long a run waits for another run on the same tree to finish: longer
// than a signed release takes to write, short enough that a stuck CI job
// fails where someone looks.
inline constexpr std::chrono::seconds DEFAULT_LOCK_WAIT{120};

// An exclusive lock on a whole output tree, held for the run: two CI jobs
// publishing into one tree take turns instead of interleaving their files.
// The lock is flock() on the tree's root folder itself, so it leaves no file
// to upload or clean up, and the kernel drops it when the process ends, even
// by kill -9.
class TreeLock {
 public:
  // Waits up to `wait` for the lock on the folder `root` (which must exist).
  // A run that cannot have it in time fails as the OS error EWOULDBLOCK,
  // having changed nothing; other failures are the OS error.
  [[nodiscard]] static Result<TreeLock> acquire(const std::string& root, std::chrono::milliseconds wait);

 private:
  explicit TreeLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace lv
