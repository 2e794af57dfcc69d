#include "support/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/fd_io.hpp"
#include "core/unique_fd.hpp"

namespace lv::testing {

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

Result<void> write_file(const std::string& path, const std::string& bytes, unsigned mode) {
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
  // The mode given, not the one the umask left.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(fail("cannot chmod " + path, last_os_error()));
  }
  return {};
}

Result<void> make_directory_chain(const std::string& path, int depth) {
  std::string dir = path;
  for (int i = 0; i <= depth; ++i) {
    if (::mkdir(dir.c_str(), 0755) != 0) {
      return std::unexpected(fail("cannot make " + dir, last_os_error()));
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
  std::sort(names.begin(), names.end());
  return names;
}

bool path_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace lv::testing
