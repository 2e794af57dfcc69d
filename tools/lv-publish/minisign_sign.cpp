/*
 * Starts minisign with posix_spawnp, found through PATH and given this process's environment. It
 * then waits for it and turns a start failure, a wait failure, or any abnormal or non-zero exit
 * into a Failure.
 */
#include "minisign_sign.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "core/fd_io.hpp"

extern char** environ;

namespace lv {

Result<void> minisign_sign(const std::string& key, const std::string& trusted_comment,
                           const std::string& file, const std::string& signature, const std::string& what) {
  std::vector<std::string> args{"minisign", "-S", "-s",      key,  "-m",
                                file,       "-x", signature, "-t", trusted_comment};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // argv points into `args`, which must outlive the spawn; the list ends with the null entry
  // posix_spawnp requires.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (const int err = posix_spawnp(&pid, "minisign", nullptr, nullptr, argv.data(), environ); err != 0) {
    return std::unexpected(fail("cannot start minisign: " + os_error(err).message));
  }
  int status = 0;
  if (retry_eintr([&] { return waitpid(pid, &status, 0); }) < 0) {
    return std::unexpected(fail("cannot wait for minisign: " + last_os_error().message));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(fail("minisign could not sign " + what + " with " + key));
  }
  return {};
}

}  // namespace lv
