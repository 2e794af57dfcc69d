#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lv::testing {

// Environment changes for a child: a value sets the variable, nullopt
// removes it; everything else is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A process the test started. Killed (SIGKILL) and reaped on destruction if
// it is still running.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const { return pid_ > 0; }

  // The raw wait status once the process has ended within `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  void kill_and_reap();

 private:
  pid_t pid_ = -1;
};

// Starts `argv` with the changed environment; stdout and stderr go to the
// given files (empty: /dev/null). Extra file descriptors to pass on are
// given as {fd in the child, fd in the parent}. Returns an empty process when
// the start failed.
ChildProcess spawn_process(const std::vector<std::string>& argv, const EnvChanges& env,
                           const std::string& stdout_path = "", const std::string& stderr_path = "",
                           std::vector<std::pair<int, int>> pass_fds = {});

// Runs a command to its end (up to `timeout`) and returns its exit code, or
// -1 when it did not end normally.
int run_command(const std::vector<std::string>& argv, const EnvChanges& env,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

std::string read_file(const std::string& path);

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace lv::testing
