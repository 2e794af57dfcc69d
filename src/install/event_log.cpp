#include "install/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/fd_io.hpp"
#include "core/unique_fd.hpp"
#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"

namespace lv {

namespace {

// The log, opened to append: a regular file at its name, or nothing. What
// else is there (a directory, a FIFO, a link) is cleared and the open tried
// once more.
UniqueFd open_log(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st{};
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      return fd;
    }
    fd.reset();
    (void)clear_name(path);
  }
  return UniqueFd();
}

}  // namespace

std::string format_log_line(std::int64_t unix_seconds, std::string_view text) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line(stamp, n);
  line += ' ';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    line += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  line += '\n';
  return line;
}

void log_event(std::string_view install_dir, std::string_view text) {
  const std::string line = format_log_line(static_cast<std::int64_t>(std::time(nullptr)), text);
  const std::string path = event_log_path(install_dir);
  UniqueFd fd = open_log(path);
  if (!fd) {
    return;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) + line.size() > EVENT_LOG_LIMIT) {
    // Full: it becomes the older log, and a new one begins. Two processes
    // doing this at once lose at most the older log's lines.
    fd.reset();
    const std::string older = event_log_old_path(install_dir);
    struct stat old_st{};
    if (::lstat(older.c_str(), &old_st) == 0 && !S_ISREG(old_st.st_mode)) {
      (void)clear_name(older);
    }
    if (::rename(path.c_str(), older.c_str()) != 0) {
      return;
    }
    fd = open_log(path);
    if (!fd) {
      return;
    }
  }
  (void)write_all(fd.get(), line);
}

}  // namespace lv
