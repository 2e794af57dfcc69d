#include "install/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/fd_io.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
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
      // A log another user made (to read what we write) is never written.
      if (st.st_uid != ::geteuid()) {
        return UniqueFd();
      }
      return fd;
    }
    fd.reset();
    (void)clear_name(path);
  }
  return UniqueFd();
}

// True for the code points a log line never shows: C0 and C1 controls,
// DEL, and the bidirectional marks, embeddings, overrides and isolates.
bool is_hidden_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

char32_t decode_utf8(std::string_view bytes) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i])); };
  switch (bytes.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3:
      return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

}  // namespace

std::string format_log_line(std::int64_t unix_seconds, long pid, std::string_view text) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line(stamp, n);
  line += " [" + std::to_string(pid) + "] ";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = utf8_step(text, pos);
    if (pos + step.length > EVENT_TEXT_LIMIT) {
      line += " [" + std::to_string(text.size() - pos) + " bytes cut]";
      break;
    }
    if (!step.valid) {
      line += '?';
    } else if (is_hidden_control(decode_utf8(text.substr(pos, step.length)))) {
      line += ' ';
    } else {
      line.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  line += '\n';
  return line;
}

void log_event(std::string_view install_dir, std::string_view text) {
  const std::string line =
      format_log_line(static_cast<std::int64_t>(std::time(nullptr)), static_cast<long>(::getpid()), text);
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
