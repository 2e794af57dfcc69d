#include "tree_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace lv {

Result<TreeLock> TreeLock::acquire(const std::string& root, std::chrono::milliseconds wait) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  // Polled rather than a blocking flock() with an alarm: no signal handler in
  // a tool that also runs minisign and rclone as children.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      return TreeLock(std::move(fd));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(last_os_error());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(os_error(EWOULDBLOCK));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
  }
}

}  // namespace lv
