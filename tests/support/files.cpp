/*
 * Gives tests whole-file reads and writes, directories with exact modes, removal, listing and
 * status checks through POSIX calls, each failure returned as a Result that names the path and
 * wraps the OS error. write_file and make_directory call chmod after creating, so the path ends
 * with exactly the mode asked for. wait_until_newer_than combines write_file, stat and
 * remove_if_present to wait until the file system's timestamps have moved past a file's. PrintTo
 * lets gtest print a read as its bytes or as its error chain.
 */
#include "support/files.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/fd_io.hpp"
#include "core/unique_fd.hpp"

namespace lv::test {

Result<std::string> read_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(fail("cannot open " + path, last_os_error()));
  }
  Result<std::string> bytes = read_all(fd.get());
  if (!bytes) {
    return std::unexpected(fail("cannot read " + path, bytes.error()));
  }
  return bytes;
}

Result<void> write_file(const std::string& path, std::string_view bytes, unsigned mode) {
  // The mode passed to open applies only to a newly created file and is reduced by the umask, so
  // the change_mode at the end sets it exactly, also on an existing file that was truncated.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd) {
    return std::unexpected(fail("cannot create " + path, last_os_error()));
  }
  if (Result<void> written = write_all(fd.get(), bytes); !written) {
    return std::unexpected(fail("cannot write " + path, written.error()));
  }
  if (Result<void> closed = close_checked(std::move(fd)); !closed) {
    return std::unexpected(fail("cannot close " + path, closed.error()));
  }
  return change_mode(path, mode);
}

Result<void> make_directory(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(fail("cannot make " + path, last_os_error()));
  }
  return change_mode(path, mode);
}

Result<void> remove_if_present(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fail("cannot remove " + path, last_os_error()));
  }
  return {};
}

Result<void> change_mode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(fail("cannot chmod " + path, last_os_error()));
  }
  return {};
}

// With depth 2, the directories path, path/d and path/d/d are made, and then a file named d is
// written inside the last one; a directory already present at any step stops the chain with
// mkdir's failure.
Result<void> make_directory_chain(const std::string& path, int depth) {
  std::string dir = path;
  for (int i = 0; i <= depth; ++i) {
    if (Result<void> made = make_directory(dir); !made) {
      return made;
    }
    dir += "/d";
  }
  return write_file(dir, "at the bottom");
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  // readdir gives no set order, so sorting makes the names comparable; a directory that cannot be
  // opened looks the same as an empty one.
  std::sort(names.begin(), names.end());
  return names;
}

bool path_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned file_mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 07777;
}

Result<void> wait_until_newer_than(const std::string& dir, const std::string& path) {
  struct stat target{};
  if (::stat(path.c_str(), &target) != 0) {
    return std::unexpected(fail("cannot stat " + path, last_os_error()));
  }
  const auto later = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
  };
  const std::string probe = dir + "/.clock-probe";
  // 300 rounds with a 10 ms sleep make up the 3 s in the message. The probe is removed before it
  // is judged, so none is left behind on any return, and its mtime must be strictly later than
  // both the target's ctime and its mtime.
  for (int i = 0; i < 300; ++i) {
    if (Result<void> written = write_file(probe, "tick"); !written.has_value()) {
      return written;
    }
    struct stat now{};
    const bool seen = ::stat(probe.c_str(), &now) == 0;
    if (Result<void> removed = remove_if_present(probe); !removed.has_value()) {
      return removed;
    }
    if (seen && later(now.st_mtim, target.st_ctim) && later(now.st_mtim, target.st_mtim)) {
      return {};
    }
    ::usleep(10'000);
  }
  return std::unexpected(fail("the file system's clock in " + dir + " did not move for 3 s"));
}

}  // namespace lv::test

namespace lv {

void PrintTo(const Result<std::string>& read, std::ostream* os) {
  if (read) {
    *os << ::testing::PrintToString(*read);
  } else {
    *os << "(" << describe_chain(read.error()) << ")";
  }
}

}  // namespace lv
