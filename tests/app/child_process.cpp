/*
 * Test helpers that start a child process with a chosen environment and redirected output, wait
 * for it with a time limit, and kill and reap it whenever its ChildProcess is destroyed or
 * assigned over. They also read a whole file and make a temporary directory that is removed with
 * its object.
 */
#include "app/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace lv::testing {

// The pid is taken and the source left at -1, so the source's destructor kills nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child already held is killed and reaped first, so assignment never leaves one running or
    // unreaped.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
}

// Polls every 10 ms until the deadline. A reaped status is returned raw (decode it with WIFEXITED)
// and the pid forgotten. On timeout the pid is kept, so the destructor still kills the child. A
// zero timeout polls once.
std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) {
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status;
    }
    // A waitpid error other than EINTR means the child cannot be waited for, so the pid is
    // dropped.
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::kill_and_reap() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Retried on EINTR so the killed child is always reaped.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

ChildProcess spawn_process(const std::vector<std::string>& argv, const EnvChanges& env,
                           const std::string& stdout_path, const std::string& stderr_path,
                           std::vector<std::pair<int, int>> pass_fds) {
  // Parent entries named in env are dropped, then those with a value are added back. So {"HOME":
  // nullopt} leaves HOME unset in the child.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (env.find(name) == env.end()) {
      env_strings.push_back(entry);
    }
  }
  for (const auto& [name, value] : env) {
    if (value) {
      env_strings.push_back(name + "=" + *value);
    }
  }
  std::vector<char*> envp;
  for (std::string& s : env_strings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  // Copied because posix_spawnp takes non-const char pointers.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) {
    argp.push_back(s.data());
  }
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.empty() ? "/dev/null" : stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.empty() ? "/dev/null" : stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // These run after the opens above, so a child_fd of 0, 1 or 2 replaces that redirection.
  for (const auto& [child_fd, parent_fd] : pass_fds) {
    posix_spawn_file_actions_adddup2(&actions, parent_fd, child_fd);
  }
  // A new process group, so nothing the child starts outlives a kill of it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // A failed spawn yields an empty ChildProcess, whose wait_for_exit returns nullopt.
  return rc == 0 ? ChildProcess(pid) : ChildProcess();
}

int run_command(const std::vector<std::string>& argv, const EnvChanges& env,
                std::chrono::milliseconds timeout) {
  ChildProcess child = spawn_process(argv, env);
  const std::optional<int> status = child.wait_for_exit(timeout);
  // -1 covers a failed spawn, a timeout and death by a signal; a child still running is killed
  // when `child` goes out of scope.
  if (!status || !WIFEXITED(*status)) {
    return -1;
  }
  return WEXITSTATUS(*status);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lv-window-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; without a directory no test can go on.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace lv::testing
