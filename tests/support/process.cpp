/*
 * Starts test child processes with posix_spawnp, then tracks them or collects their output.
 * spawn_with sets the child's standard streams, passed descriptors, working directory, signal
 * state, process group and environment. A ChildProcess keeps the pid for later poll, wait_for,
 * signal and kill_and_reap calls, which reap with wait4 and record the exit and the CPU time; its
 * destructor and its move assignment kill and reap a child that is still running. run_process
 * instead feeds stdout and stderr through pipes until the child exits or the deadline passes.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/fd_io.hpp"
#include "core/unique_fd.hpp"

extern char** environ;

namespace lv::test {

namespace {

// Example: with inherit set and changes {HOME: "/t", http_proxy: nullopt}, the inherited HOME and
// http_proxy are dropped and HOME=/t is added, so a nullopt removes a variable. Without inherit,
// only the changes that have a value remain.
std::vector<std::string> build_environment(const EnvChanges& changes, bool inherit) {
  std::vector<std::string> env;
  for (char** e = inherit ? environ : nullptr; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    if (!changes.contains(entry.substr(0, entry.find('=')))) {
      env.push_back(std::move(entry));
    }
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env.push_back(name + "=" + *value);
    }
  }
  return env;
}

// The pointers point into `strings`, which must stay alive and unchanged until the spawn; the
// trailing null ends the array as exec expects.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

ExitInfo exit_info(int status) {
  if (WIFEXITED(status)) {
    return ExitInfo{WEXITSTATUS(status), 0};
  }
  // A child killed by a signal gives exit_code -1 with that signal; any other status gives -1 and
  // 0, which describe reports as no exit status.
  return ExitInfo{-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// Starts the child; `out_fd` / `err_fd` (when not -1) take the place of the
// options' output files.
Result<pid_t> spawn_with(const SpawnOptions& options, int out_fd, int err_fd) {
  if (options.argv.empty()) {
    return std::unexpected(fail("nothing to run"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else if (!options.stdout_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  } else if (!options.stderr_file.empty() && options.stderr_file == options.stdout_file) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (!options.stderr_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  // These run after the standard streams, so a target of 0, 1 or 2 replaces what was set up above.
  for (const auto& [ours, theirs] : options.pass_fds) {
    posix_spawn_file_actions_adddup2(&actions, ours, theirs);
  }
  if (!options.cwd.empty()) {
    // File actions run in order, so the chdir comes after the opens, and relative output paths
    // resolve against the test's own working directory.
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }

  // The child starts with default signal handling and an empty mask, whatever
  // the test runner set for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = build_environment(options.env, options.inherit_env);
  auto argv = c_strings(args);
  auto envp = c_strings(env);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(fail("cannot start " + args[0], os_error(rc)));
  }
  return pid;
}

}  // namespace

EnvChanges without_proxies(EnvChanges env) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    // try_emplace keeps any proxy the caller set; every other proxy name maps to nullopt and is
    // therefore removed from the child's environment.
    env.try_emplace(name, std::nullopt);
  }
  return env;
}

bool ExitInfo::killed() const {
  return signal == SIGKILL || exit_code == 128 + SIGKILL;
}

std::string describe(const ExitInfo& info) {
  if (info.exit_code >= 0) {
    return "exit status " + std::to_string(info.exit_code);
  }
  if (info.signal == 0) {
    return "no exit status";
  }
  return "signal " + std::to_string(info.signal) + " (" + strsignal(info.signal) + ")";
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    // The moved-from object gets pid -1, so its destructor and its kill_and_reap do nothing.
    pid_ = std::exchange(other.pid_, -1);
    exit_ = other.exit_;
    cpu_seconds_ = other.cpu_seconds_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  auto pid = spawn_with(options, -1, -1);
  if (!pid) {
    return std::unexpected(pid.error());
  }
  return ChildProcess(*pid);
}

void ChildProcess::reaped(int status, const struct rusage& usage) {
  exit_ = exit_info(status);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  // CPU time is user plus system time; for example, 1 s and 250000 us of user time with no system
  // time give 1.25.
  cpu_seconds_ = seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::optional<ExitInfo> ChildProcess::poll() {
  if (exit_ || pid_ < 0) {
    return exit_;
  }
  int status = 0;
  struct rusage usage{};
  if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
    reaped(status, usage);
  }
  return exit_;
}

std::optional<ExitInfo> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && !poll()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  return exit_;
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, sig);
  }
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0 || poll()) {
    return;
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  struct rusage usage{};
  // The blocking wait, repeated on EINTR, reaps the killed child so it does not linger as a
  // zombie.
  while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  reaped(status, usage);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (!running()) {
    return;
  }
  signal(SIGTERM);
  if (!wait_for(grace)) {
    kill_and_reap();
  }
}

Result<ProcessOutput> run_process(SpawnOptions options, std::chrono::milliseconds timeout) {
  // [0] the read end, [1] the write end; each closed on every way out.
  UniqueFd out_pipe[2];
  UniqueFd err_pipe[2];
  for (UniqueFd* ends : {out_pipe, err_pipe}) {
    int fds[2];
    // O_CLOEXEC keeps the pipes out of the child except through its dup2 onto stdout and stderr.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return std::unexpected(last_os_error());
    }
    ends[0].reset(fds[0]);
    ends[1].reset(fds[1]);
  }
  auto pid = spawn_with(options, out_pipe[1].get(), err_pipe[1].get());
  // The parent drops its write ends at once, so a pipe reports its end as soon as the child, and
  // anything that inherited its streams, has closed them.
  out_pipe[1].reset();
  err_pipe[1].reset();
  if (!pid) {
    return std::unexpected(pid.error());
  }
  ProcessOutput output;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  UniqueFd* readers[2] = {&out_pipe[0], &err_pipe[0]};
  std::string* sinks[2] = {&output.out, &output.err};
  // Reads what the pipes hold, waiting up to `wait_ms` for something;
  // whether anything came (or a pipe ended).
  const auto take_output = [&](int wait_ms) {
    pollfd fds[2] = {{readers[0]->get(), POLLIN, 0}, {readers[1]->get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, wait_ms);
    if (n <= 0) {
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buf[4096];
      const Result<std::size_t> got = lv::read_some(fds[i].fd, buf);
      if (got && *got > 0) {
        sinks[i]->append(buf, *got);
      } else {
        readers[i]->reset();  // the end, or a pipe that cannot be read
      }
    }
    return true;
  };
  const auto any_open = [&] { return *readers[0] || *readers[1]; };
  // The run ends when the program does: something it started and left
  // running (a launcher, a daemon) may hold the pipes open for long after.
  int status = 0;
  bool ended = false;
  // Each round waits up to 20 ms for output and then checks for the exit without blocking; an r of
  // 0 means the child is still running.
  while (!ended) {
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    if (any_open()) {
      take_output(20);
    } else {
      std::this_thread::sleep_for(5ms);
    }
    pid_t r = 0;
    while ((r = waitpid(*pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    ended = r == *pid;
  }
  // Past the deadline the child is killed and reaped. Either way the pipes are then drained
  // without waiting, and a run that timed out returns only a failure, with its output dropped.
  if (!ended) {
    ::kill(*pid, SIGKILL);
    while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // What it wrote before it ended.
  while (any_open() && take_output(0)) {
  }
  if (!ended) {
    return std::unexpected(fail(options.argv[0] + " did not end in time"));
  }
  output.exit = exit_info(status);
  return output;
}

ProcessOutput run_to_end(std::vector<std::string> argv, EnvChanges env, std::chrono::milliseconds timeout) {
  Result<ProcessOutput> out = run_process(command(std::move(argv), std::move(env)), timeout);
  if (!out) {
    // A failure to run becomes an output with a default ExitInfo and the failure's message in err.
    return ProcessOutput{ExitInfo{}, "", out.error().message};
  }
  return *out;
}

}  // namespace lv::test
