#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lv::testing {

Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(fail("cannot open " + path, last_os_error()));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      Failure f = fail("cannot read " + path, last_os_error());
      ::close(fd);
      return std::unexpected(f);
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> write_file(const std::string& path, const std::string& bytes, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    return std::unexpected(fail("cannot create " + path, last_os_error()));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      Failure f = fail("cannot write " + path, last_os_error());
      ::close(fd);
      return std::unexpected(f);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    return std::unexpected(fail("cannot close " + path, last_os_error()));
  }
  // The mode given, not the one the umask left.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(fail("cannot chmod " + path, last_os_error()));
  }
  return {};
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace lv::testing
