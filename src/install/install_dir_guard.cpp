#include "install/install_dir_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/unique_fd.hpp"
#include "install/install_paths.hpp"

namespace lv {

namespace {

constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;

// True when a user other than the player (or root) can change what `st`'s
// directory holds: group or other write without the sticky bit, or an owner
// who is neither.
bool others_can_write(const struct stat& st, uid_t player) {
  if (st.st_uid != player && st.st_uid != 0) {
    return true;
  }
  return (st.st_mode & OTHERS_WRITE) != 0 && (st.st_mode & S_ISVTX) == 0;
}

std::optional<std::string> writable_ancestor(std::string_view install_dir, uid_t player) {
  std::string path(install_dir);
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  for (;;) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      return std::nullopt;
    }
    path = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && others_can_write(st, player)) {
      return path;
    }
    if (path == "/") {
      return std::nullopt;
    }
  }
}

}  // namespace

Result<InstallDirGuard> guard_install_dir(std::string_view install_dir) {
  const std::string dir(install_dir);
  InstallDirGuard guard;
  // O_PATH needs no read permission on the directory: only what it is.
  const UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    guard.unchecked = last_os_error();
    return guard;
  }
  const uid_t player = ::geteuid();
  if (st.st_uid != player) {
    return std::unexpected(fail(
        FailureKind::UNSAFE_DIRECTORY,
        "Install directory " + dir + " belongs to another user (uid " + std::to_string(st.st_uid) + ")"));
  }
  guard.mode = st.st_mode & 07777;
  if ((st.st_mode & OTHERS_WRITE) != 0) {
    // Changed through the descriptor (by its /proc name, as fchmod takes no
    // O_PATH descriptor), so a directory swapped in at the name meanwhile
    // is not the one changed.
    const mode_t tightened = guard.mode & ~OTHERS_WRITE;
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd.get());
    if (::chmod(by_descriptor.c_str(), tightened) != 0) {
      guard.unchecked = last_os_error();
      return guard;
    }
    guard.tightened_from = guard.mode;
    guard.mode = tightened;
  }
  // Only now, with nobody else able to put a file at the name, is the
  // launcher looked at.
  struct stat launcher{};
  if (::fstatat(fd.get(), std::string(LAUNCHER_NAME).c_str(), &launcher, AT_SYMLINK_NOFOLLOW) == 0 &&
      launcher.st_uid != player) {
    if (::unlinkat(fd.get(), std::string(LAUNCHER_NAME).c_str(), 0) != 0) {
      return std::unexpected(fail(FailureKind::UNSAFE_DIRECTORY,
                                  "Cannot remove a launcher another user put in " + dir, last_os_error()));
    }
    guard.removed_launcher_of = launcher.st_uid;
  }
  guard.writable_ancestor = writable_ancestor(install_dir, player);
  return guard;
}

bool may_write_into(std::string_view install_dir) {
  struct stat st{};
  return ::stat(std::string(install_dir).c_str(), &st) != 0 || st.st_uid == ::geteuid();
}

}  // namespace lv
