/*
 * Wraps POSIX read, write, fsync and close as helpers that return a Result and resume after EINTR
 * and partial transfers; read_all and read_in_blocks loop over read_some, and sync_directory opens
 * a descriptor on the directory so it can fsync it.
 */
#include "core/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace lv {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) {
      return std::unexpected(last_os_error());
    }
    // A write that returns 0 for a non-empty buffer makes no progress, so looping again could spin
    // for ever.
    if (n == 0) {
      return std::unexpected(fail("failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  const ssize_t n = retry_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
  if (n < 0) {
    return std::unexpected(last_os_error());
  }
  return static_cast<std::size_t>(n);
}

Result<std::string> read_all(int fd, std::size_t limit) {
  std::string bytes;
  std::array<char, 4096> buf{};
  while (bytes.size() < limit) {
    // Never asks for more than remains below the limit: with a limit of 5000, after a full first
    // read of 4096 the next read asks for 904 bytes.
    const std::size_t want = std::min(buf.size(), limit - bytes.size());
    const Result<std::size_t> n = read_some(fd, std::span(buf.data(), want));
    if (!n) {
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      break;
    }
    bytes.append(buf.data(), *n);
  }
  return bytes;
}

Result<void> read_in_blocks(int fd, std::span<char> buffer,
                            const std::function<Result<void>(std::string_view)>& take) {
  for (;;) {
    const Result<std::size_t> n = read_some(fd, buffer);
    if (!n) {
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      return {};
    }
    if (Result<void> taken = take(std::string_view(buffer.data(), *n)); !taken) {
      return taken;
    }
  }
}

Result<void> sync_fd(int fd) {
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

Result<void> sync_directory(std::string_view dir) {
  const std::string path(dir);
  // O_DIRECTORY makes the open fail when the path is not a directory, and that error is returned.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  if (Result<void> synced = sync_fd(fd.get());
      !synced && !is_os_error(synced.error(), EINVAL) && !is_os_error(synced.error(), ENOTSUP)) {
    return synced;
  }
  return {};
}

Result<void> close_checked(UniqueFd fd) {
  // release() hands the descriptor over first, so UniqueFd does not close it a second time; errno
  // is read only when close has failed.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace lv
