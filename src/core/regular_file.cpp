#include "core/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace lv {
namespace {

// The check behind open_regular_for_reading, on the descriptor it opened:
// fstat, so the answer is about the file opened and not whatever the path
// names a moment later.
Result<void> require_regular_file(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(last_os_error());
  }
  if (S_ISREG(st.st_mode)) {
    return {};
  }
  return std::unexpected(os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
}

}  // namespace

Result<UniqueFd> open_regular_for_reading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  if (Result<void> s = require_regular_file(fd.get()); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return fd;
}

}  // namespace lv
