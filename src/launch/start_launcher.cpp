#include "launch/start_launcher.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "files/install_paths.hpp"
#include "launch/display_text.hpp"

extern char** environ;

namespace lv {

namespace {

// posix_spawn changes the directory before it runs the program, so a
// relative path must first be anchored where it was checked: here.
std::string anchored(const std::string& path) {
  if (path.starts_with('/')) {
    return path;
  }
  std::string cwd;
  if (char* here = ::getcwd(nullptr, 0); here != nullptr) {
    cwd = here;
    ::free(here);
  }
  return cwd.empty() ? path : join_path(cwd, path);
}

// The spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Status start_launcher(std::string_view install_dir, const std::vector<std::string>& args) {
  const std::string checked = launcher_path(install_dir);
  struct stat st {};
  if (::stat(checked.c_str(), &st) != 0) {
    return std::unexpected(fail("Launcher binary not found at " + display_text(checked)));
  }
  const std::string program = anchored(checked);
  const std::string dir(install_dir);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  SpawnSetup setup;
  // The launcher gets SIGPIPE's default (the pre-launcher ignores it) and an
  // empty signal mask, whatever the starting thread had blocked.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &no_mask);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addchdir_np(&setup.actions, dir.c_str());
  // Only the standard streams are the launcher's: the pre-launcher's
  // connection to the server, the window system and any file another
  // library opened without close-on-exec stay behind.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  pid_t pid = 0;
  if (const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
      rc != 0) {
    return std::unexpected(fail("Failed to start launcher", os_error(rc)));
  }
  // Not waited for: the launcher outlives the pre-launcher.
  return {};
}

}  // namespace lv
