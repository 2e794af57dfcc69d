#include "install/launcher_swap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/fd_io.hpp"
#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"

namespace lv {

namespace {

// Keeps the installed launcher reachable as lv-launcher.old while the new
// one replaces it. A hard link leaves lv-launcher itself in place, so the
// rename that follows swaps old for new in one step and no instant passes
// without a launcher. Where the file system has no hard links (or the
// launcher is a directory) the old one is renamed aside instead. True when
// it was renamed, so lv-launcher is gone until the new one is moved in.
Result<bool> set_old_launcher_aside(const std::string& launcher, const std::string& old) {
  if (::link(launcher.c_str(), old.c_str()) == 0) {
    return false;
  }
  if (::rename(launcher.c_str(), old.c_str()) != 0) {
    return std::unexpected(fail("Failed to move old launcher aside (is it still running?)", last_os_error()));
  }
  return true;
}

}  // namespace

Result<void> swap_in_launcher(std::string_view install_dir) {
  const std::string launcher = launcher_path(install_dir);
  const std::string tmp = launcher_tmp_path(install_dir);
  const std::string old = launcher_old_path(install_dir);

  // A leftover of an interrupted run (or anything else at that name, a
  // directory included) would block the link below. What cannot be cleared
  // shows as the failure to set the old launcher aside.
  (void)clear_name(old);
  bool renamed_aside = false;
  // A dangling link is no launcher: the rename below simply replaces it.
  struct stat st{};
  if (::stat(launcher.c_str(), &st) == 0) {
    Result<bool> aside = set_old_launcher_aside(launcher, old);
    if (!aside) {
      return std::unexpected(std::move(aside.error()));
    }
    renamed_aside = *aside;
  }
  if (::rename(tmp.c_str(), launcher.c_str()) != 0) {
    Failure failure = last_os_error();
    // A launcher renamed aside goes back into place: a failed update must
    // not leave the player with no launcher to start.
    if (renamed_aside) {
      ::rename(old.c_str(), launcher.c_str());
    }
    return std::unexpected(std::move(failure));
  }
  // Durable before the state file names the new version.
  if (Result<void> s = sync_directory(install_dir); !s) {
    return s;
  }
  // Whatever was set aside (a directory with its contents too) goes; one
  // that cannot be removed is cleared by the next update.
  (void)clear_name(old);
  return {};
}

void restore_set_aside_launcher(std::string_view install_dir) {
  const std::string launcher = launcher_path(install_dir);
  struct stat st{};
  if (::lstat(launcher.c_str(), &st) == 0 || errno != ENOENT) {
    return;
  }
  const std::string old = launcher_old_path(install_dir);
  if (::lstat(old.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return;
  }
  ::rename(old.c_str(), launcher.c_str());  // best effort: an update replaces it anyway
}

void clear_leftover_old_launcher(std::string_view install_dir) {
  struct stat st{};
  if (::lstat(launcher_path(install_dir).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return;
  }
  (void)clear_name(launcher_old_path(install_dir));
}

}  // namespace lv
