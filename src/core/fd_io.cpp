#include "core/fd_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

namespace lv {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) {
      const int err = errno;
      Failure failure = os_error(err);
      errno = err;
      return std::unexpected(std::move(failure));
    }
    if (n == 0) {
      errno = 0;
      return std::unexpected(fail("failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int fd, std::size_t limit) {
  std::string bytes;
  std::array<char, 4096> buf{};
  while (bytes.size() < limit) {
    const std::size_t want = std::min(buf.size(), limit - bytes.size());
    const ssize_t n = retry_eintr([&] { return ::read(fd, buf.data(), want); });
    if (n < 0) {
      return std::unexpected(last_os_error());
    }
    if (n == 0) {
      break;
    }
    bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

Result<void> sync_fd(int fd) {
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace lv
