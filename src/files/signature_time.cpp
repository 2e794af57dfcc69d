#include "files/signature_time.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "files/install_paths.hpp"

namespace lv {
namespace {

// A record is at most 21 bytes; reading a little more tells a longer,
// broken file apart without reading all of it.
constexpr std::size_t kReadCap = 64;

// Closes on every path out; a close error after the data is flushed says
// nothing more.
struct FdCloser {
  explicit FdCloser(int f) : fd(f) {}
  int fd;
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { ::close(fd); }
};

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_os_error());
    }
    if (n == 0) {
      return std::unexpected(fail("failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> fsync_fd(int fd) {
  int rc = 0;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace

std::string signature_time_path(std::string_view install_dir) {
  return join_path(install_dir, SIGNATURE_TIME_FILE_NAME);
}

std::string signature_time_tmp_path(std::string_view install_dir) {
  return signature_time_path(install_dir) + ".tmp";
}

std::string encode_signature_time(std::uint64_t timestamp) {
  return std::to_string(timestamp) + "\n";
}

Result<std::uint64_t> decode_signature_time(std::string_view bytes) {
  if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
  if (bytes.empty() || ec != std::errc{} || end != bytes.data() + bytes.size()) {
    return std::unexpected(fail("not a signature timestamp record"));
  }
  return value;
}

std::uint64_t load_signature_time(std::string_view install_dir) {
  const std::string path = signature_time_path(install_dir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  const FdCloser closer{fd};
  std::array<char, kReadCap> buf{};
  std::size_t used = 0;
  while (used < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return 0;
    }
    if (n == 0) {
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  const auto value = decode_signature_time(std::string_view(buf.data(), used));
  return value ? *value : 0;
}

Result<void> save_signature_time(std::string_view install_dir, std::uint64_t timestamp) {
  const std::string path = signature_time_path(install_dir);
  const std::string tmp = signature_time_tmp_path(install_dir);
  // Unlike the state file, a torn record would silently lift the rollback
  // check, so it is written beside the record (one file system, so the rename
  // is atomic) and flushed before it replaces the old one.
  {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      return std::unexpected(last_os_error());
    }
    const FdCloser closer{fd};
    if (Result<void> s = write_all(fd, encode_signature_time(timestamp)); !s) {
      return s;
    }
    if (Result<void> s = fsync_fd(fd); !s) {
      return s;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(last_os_error());
  }
  // The rename itself must reach the disk too, or a power loss could bring
  // back the older record. A file system that cannot sync a directory has
  // nothing more to offer and is not an error.
  const std::string dir(install_dir);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    return std::unexpected(last_os_error());
  }
  const FdCloser dir_closer{dfd};
  int rc = 0;
  do {
    rc = ::fsync(dfd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINVAL && errno != ENOTSUP) {
    return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace lv
