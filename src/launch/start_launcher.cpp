#include "launch/start_launcher.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "install/install_paths.hpp"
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
  std::error_code error;
  const std::string cwd = std::filesystem::current_path(error).string();
  return error || cwd.empty() ? path : join_path(cwd, path);
}

// The spawn attributes and file actions, released on every path (only
// those whose initialisation succeeded).
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attr_ready = false;
  bool actions_ready = false;
  SpawnSetup() = default;
  ~SpawnSetup() {
    if (actions_ready) {
      posix_spawn_file_actions_destroy(&actions);
    }
    if (attr_ready) {
      posix_spawnattr_destroy(&attr);
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// sigemptyset and sigaddset report through errno; the spawn calls return
// the error number.
int errno_result(int rc) {
  return rc == 0 ? 0 : errno;
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.emplace_back(*entry);
  }
  return out;
}

Result<void> start_launcher(std::string_view install_dir, const std::vector<std::string>& args,
                            const std::optional<std::vector<std::string>>& environment,
                            const SpawnSetupCheck& check) {
  const std::string checked = launcher_path(install_dir);
  struct stat st{};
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
  std::vector<char*> envp;
  if (environment) {
    envp.reserve(environment->size() + 1);
    for (const std::string& entry : *environment) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
  }

  // Every set-up call must hold: a launcher started in the wrong directory,
  // with the pre-launcher's descriptors or with SIGPIPE ignored is not the
  // start promised, so any failure fails the start.
  int failed = 0;
  const auto step = [&](std::string_view call, int result) {
    if (failed == 0) {
      failed = check ? check(call, result) : result;
    }
  };
  SpawnSetup setup;
  int rc = posix_spawnattr_init(&setup.attr);
  setup.attr_ready = rc == 0;
  step("posix_spawnattr_init", rc);
  rc = posix_spawn_file_actions_init(&setup.actions);
  setup.actions_ready = rc == 0;
  step("posix_spawn_file_actions_init", rc);
  if (failed != 0) {
    return std::unexpected(fail("Failed to start launcher", os_error(failed)));
  }
  // The launcher gets SIGPIPE's default (the pre-launcher ignores it) and an
  // empty signal mask, whatever the starting thread had blocked.
  sigset_t defaults;
  step("sigemptyset", errno_result(sigemptyset(&defaults)));
  step("sigaddset", errno_result(sigaddset(&defaults, SIGPIPE)));
  sigset_t no_mask;
  step("sigemptyset", errno_result(sigemptyset(&no_mask)));
  step("posix_spawnattr_setsigdefault", posix_spawnattr_setsigdefault(&setup.attr, &defaults));
  step("posix_spawnattr_setsigmask", posix_spawnattr_setsigmask(&setup.attr, &no_mask));
  step("posix_spawnattr_setflags",
       posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  step("posix_spawn_file_actions_addchdir_np",
       posix_spawn_file_actions_addchdir_np(&setup.actions, dir.c_str()));
  // Only the standard streams are the launcher's: the pre-launcher's
  // connection to the server, the window system and any file another
  // library opened without close-on-exec stay behind.
  step("posix_spawn_file_actions_addclosefrom_np",
       posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
  if (failed != 0) {
    return std::unexpected(fail("Failed to start launcher", os_error(failed)));
  }

  pid_t pid = 0;
  if (rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                         environment ? envp.data() : environ);
      rc != 0) {
    return std::unexpected(fail("Failed to start launcher", os_error(rc)));
  }
  // Not waited for: the launcher outlives the pre-launcher.
  return {};
}

}  // namespace lv
