#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/failure.hpp"

namespace lv::testing {

// How to start a program in a test. The environment is this process's own
// with `env_set` ("NAME=value") put over it and `env_unset` removed.
struct SpawnOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env_set;
  std::vector<std::string> env_unset;
  std::string cwd;          // empty: this process's
  std::string stdout_file;  // empty: inherited
  std::string stderr_file;  // empty: inherited
  // Descriptors of this process to hand on: {ours, number in the child}.
  std::vector<std::pair<int, int>> pass_fds;
};

// How a child ended: its exit status, or the signal that ended it.
struct ExitInfo {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  bool operator==(const ExitInfo&) const = default;
};

// Options that only name the program and its arguments.
[[nodiscard]] inline SpawnOptions command(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  return options;
}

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
  // Polls without blocking; the exit once it has happened.
  [[nodiscard]] std::optional<ExitInfo> poll();
  // Waits up to `timeout` for the exit.
  [[nodiscard]] std::optional<ExitInfo> wait_for(std::chrono::milliseconds timeout);
  // Sends `sig` if it is still running.
  void signal(int sig) const;
  // SIGKILL and reap; no-op once it has exited.
  void kill_and_reap();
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
};

// Runs a program to its end with standard output and error captured (the
// output files of `options` are ignored). Fails when it cannot start or has
// not ended within `timeout` (it is killed then).
[[nodiscard]] Result<ProcessOutput> run_process(SpawnOptions options,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A fresh private folder under $TMPDIR (or /tmp), removed with its contents
// by the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "lv-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for tests; failures are values like everywhere else.
[[nodiscard]] Result<std::string> read_file(const std::string& path);
[[nodiscard]] Result<void> write_file(const std::string& path, const std::string& bytes, unsigned mode = 0644);
[[nodiscard]] bool path_exists(const std::string& path);  // lstat: a dangling link exists

}  // namespace lv::testing
