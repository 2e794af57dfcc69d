/*
 * Starts a program found on PATH with its standard output and standard error each on its own pipe.
 * It then polls both pipes until each reaches end of file, passing output chunks to the callback
 * and keeping the error text. When the callback fails, the child gets SIGTERM, and its later
 * output is still read but dropped. After a successful spawn, waitpid is called before returning.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "core/fd_io.hpp"
#include "core/unique_fd.hpp"

extern char** environ;

namespace lv {

namespace {

Result<std::array<UniqueFd, 2>> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child; the dup2 actions give the child copies on
  // descriptors 1 and 2 that do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  return std::array<UniqueFd, 2>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

Result<ChildExit> run_tool(const std::vector<std::string>& argv,
                           const std::function<Result<void>(std::string_view)>& take_output) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, (*out)[1].get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, (*err)[1].get(), STDERR_FILENO);
  // posix_spawnp wants non-const char pointers, so the arguments are copied into strings owned
  // here and ended with nullptr.
  std::vector<std::string> owned = argv;
  std::vector<char*> args;
  args.reserve(owned.size() + 1);
  for (auto& a : owned) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return std::unexpected(
        fail("cannot start " + argv[0] + ": " + os_error(spawned).message, os_error(spawned)));
  }
  (*out)[1].reset();
  (*err)[1].reset();

  ChildExit exit;
  std::optional<Failure> taken_failure;
  std::array<char, 1 << 16> buf{};
  bool out_open = true;
  bool err_open = true;
  // The parent's write ends were closed above, or end of file would never come while this process
  // held them.
  while (out_open || err_open) {
    // poll skips negative descriptors, so a closed pipe stays in the array unwatched.
    pollfd fds[2] = {{out_open ? (*out)[0].get() : -1, POLLIN, 0},
                     {err_open ? (*err)[0].get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      const std::string_view bytes(buf.data(), static_cast<std::size_t>(n));
      if (i == 1) {
        // Standard error is drained even past the 64 KiB (65536-byte) check, so the child never
        // stalls on a full pipe.
        if (exit.errors.size() < (std::size_t{64} << 10)) exit.errors.append(bytes);
      } else if (!taken_failure) {
        if (auto taken = take_output(bytes); !taken) {
          taken_failure = taken.error();
          ::kill(pid, SIGTERM);
        }
      }
    }
  }
  int status = 0;
  if (retry_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    return std::unexpected(fail("cannot wait for " + argv[0] + ": " + last_os_error().message));
  }
  // The callback's failure takes precedence, since the SIGTERM it caused would otherwise appear
  // only as status -1.
  if (taken_failure) return std::unexpected(*taken_failure);
  exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit;
}

}  // namespace lv
