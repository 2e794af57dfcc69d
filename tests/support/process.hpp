#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/failure.hpp"

// Running programs from tests: one way to start a child, wait for it, end it
// and read what it wrote.
namespace lv::test {

using namespace std::chrono_literals;

// Environment changes for a child: a value sets the variable, nullopt
// removes it; everything else is this process's own.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The proxy variables removed, so a child talks to our loopback servers
// directly whatever the test's own environment says.
[[nodiscard]] EnvChanges without_proxies(EnvChanges env = {});

// How to start a program. Standard input is /dev/null.
struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] without a slash is looked up on PATH
  EnvChanges env;
  // False: the child's environment is `env` alone (its values; no removals
  // needed), not this process's with `env` put over it.
  bool inherit_env = true;
  std::string cwd;          // empty: this process's
  std::string stdout_file;  // appended to; empty: inherited
  std::string stderr_file;  // appended to; the same path as stdout_file shares it; empty: inherited
  // Descriptors of this process to hand on: {ours, number in the child}.
  std::vector<std::pair<int, int>> pass_fds;
  // Its own process group, so that a terminal's signals meant for the test
  // runner do not reach it.
  bool new_process_group = false;
};

// Options that name the program, its arguments and environment changes.
[[nodiscard]] inline SpawnOptions command(std::vector<std::string> argv, EnvChanges env = {}) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  return options;
}

// How a child ended: its exit status, or the signal that ended it.
struct ExitInfo {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  bool operator==(const ExitInfo&) const = default;

  [[nodiscard]] bool exited(int code) const { return exit_code == code; }
  // SIGKILL, directly or as strace passes it on (exit status 128 + 9).
  [[nodiscard]] bool killed() const;
};

[[nodiscard]] std::string describe(const ExitInfo& info);

// One child process. The destructor kills (SIGKILL) and reaps it when it is
// still running, so a failing test leaves nothing behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), exit_(other.exit_), cpu_seconds_(other.cpu_seconds_) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] static Result<ChildProcess> spawn(const SpawnOptions& options);

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Started and not yet seen to end.
  [[nodiscard]] bool running() { return pid_ > 0 && !poll(); }
  // Polls without blocking; the exit once it has happened.
  [[nodiscard]] std::optional<ExitInfo> poll();
  // Waits up to `timeout` for the exit.
  [[nodiscard]] std::optional<ExitInfo> wait_for(std::chrono::milliseconds timeout);
  // Sends `sig` if it is still running.
  void signal(int sig) const;
  // SIGKILL and reap; no-op once it has exited.
  void kill_and_reap();
  // SIGTERM, up to `grace` to end, then SIGKILL; always reaped.
  void stop(std::chrono::milliseconds grace = 5s);
  // CPU time (user + system) it used, its waited-for children's included;
  // known once it has been reaped.
  [[nodiscard]] std::optional<double> cpu_seconds() const { return cpu_seconds_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void reaped(int status, const struct rusage& usage);
  pid_t pid_ = -1;
  std::optional<ExitInfo> exit_;
  std::optional<double> cpu_seconds_;
};

struct ProcessOutput {
  ExitInfo exit;
  std::string out;
  std::string err;

  [[nodiscard]] bool exited(int code) const { return exit.exited(code); }
  [[nodiscard]] bool killed() const { return exit.killed(); }
};

// Runs a program to its end with standard output and error captured (the
// output files of `options` are ignored). Fails when it cannot start or has
// not ended within `timeout` (it is killed then).
[[nodiscard]] Result<ProcessOutput> run_process(SpawnOptions options,
                                                std::chrono::milliseconds timeout = 60s);

// run_process for a test that only looks at how the program ended: a start
// that failed or a run that timed out is an exit with no status (exit_code
// -1, no signal) and the failure's text as its standard error.
[[nodiscard]] ProcessOutput run_to_end(std::vector<std::string> argv, EnvChanges env = {},
                                       std::chrono::milliseconds timeout = 60s);

}  // namespace lv::test
