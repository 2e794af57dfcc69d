#include "install/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd_io.hpp"
#include "core/unique_fd.hpp"

namespace lv {

Result<void> sync_directory(std::string_view dir) {
  const std::string path(dir);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return std::unexpected(last_os_error());
  }
  return {};
}

Result<void> replace_file_atomically(std::string_view dir, const std::string& path, const std::string& tmp,
                                     std::string_view bytes, ReplaceOptions options) {
  // The unlink may fail for want of anything to remove; if something stays
  // in the way, the exclusive create says what.
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  Result<void> done = write_all(fd.get(), bytes);
  if (done) {
    done = sync_fd(fd.get());
  }
  // The data is on the disk (or the write failed); a close error would say
  // nothing more.
  fd.reset();
  if (done && ::rename(tmp.c_str(), path.c_str()) != 0) {
    done = std::unexpected(last_os_error());
  }
  if (!done) {
    ::unlink(tmp.c_str());
    return done;
  }
  if (options.sync_directory) {
    return sync_directory(dir);
  }
  return {};
}

}  // namespace lv
