#include "install/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <string>
#include <utility>

#include "core/fd_io.hpp"

namespace lv {

Result<InstallLock> InstallLock::acquire(std::string_view install_dir) {
  const std::string path(install_dir);
  // Close-on-exec: a launcher started later must not keep the lock alive.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) {
    return std::unexpected(last_os_error());
  }
  return InstallLock(std::move(fd));
}

}  // namespace lv
