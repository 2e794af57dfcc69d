/*
 * Runs the program under test as a child with an edited environment and turns strace logs into
 * fault-injection arguments. A Child starts through posix_spawn with standard output discarded and
 * standard error in a temporary file; wait polls until the child ends or the timeout passes and
 * returns its status with that error text, and the destructor kills and reaps a child still
 * running and unlinks the file. parse_trace reads a strace log of the install files into calls
 * numbered per name and file, and inject_at turns one of those calls into -P and -e inject
 * arguments for a second run.
 */
#include "fault_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "files/install_paths.hpp"

extern char** environ;

namespace lv::test {

namespace {

// Keeps every inherited entry whose name is not in changes, then appends each change that has a
// value, so a name mapped to nullopt is removed from the child's environment.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.find(name) == changes.end()) {
      env.push_back(entry);
    }
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env.push_back(name + "=" + *value);
    }
  }
  return env;
}

// The pointers point into strings, so strings must outlive the result and must not be resized; the
// trailing nullptr ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Starts argv with standard error into `err_path`; -1 when it cannot start.
int spawn(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& err_path) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = child_environment(env);
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(envs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // posix_spawn does no PATH search, so argv[0] must be a path; standard error is truncated on
  // each start, so it holds only this child's output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// mkstemp reserves a unique name; its descriptor is closed at once because the child's file action
// reopens the file by name.
std::string temp_err_path() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lv-faults-err-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd >= 0) {
    ::close(fd);
  }
  return tmpl;
}

}  // namespace

EnvChanges without_proxies() {
  EnvChanges env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY", "HTTP_PROXY"}) {
    env[name] = std::nullopt;
  }
  return env;
}

// LeakSanitizer cannot run under a tracer such as strace, so leaks are turned off while other
// options are kept: "abort_on_error=1" becomes "abort_on_error=1:detect_leaks=0".
EnvChanges for_tracing(EnvChanges env) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr ? asan : "";
  options += options.empty() ? "detect_leaks=0" : ":detect_leaks=0";
  env["ASAN_OPTIONS"] = options;
  return env;
}

bool ProcessEnd::exited(int code) const {
  return wait_status >= 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
}

// Also counts exit status 137 (128 + 9), which a shell reports for a child it ran that SIGKILL
// ended.
bool ProcessEnd::killed() const {
  return wait_status >= 0 && ((WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL) ||
                              (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 128 + SIGKILL));
}

Child::Child(const std::vector<std::string>& argv, const EnvChanges& env) : err_path_(temp_err_path()) {
  pid_ = spawn(argv, env, err_path_);
}

Child::~Child() {
  if (pid_ > 0) {
    stop(SIGKILL);
  }
  ::unlink(err_path_.c_str());
}

// Polls every 5 ms; on timeout it returns nullopt and keeps pid_, so stop or the destructor can
// still kill and reap the child.
std::optional<ProcessEnd> Child::wait(std::chrono::seconds timeout) {
  if (pid_ <= 0) {
    return ProcessEnd{};
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return ProcessEnd{status, slurp(err_path_)};
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return ProcessEnd{};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::stop(int signal) {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, signal);
  int status = 0;
  // Reaping after the signal leaves no zombie; EINTR only restarts the wait.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

ProcessEnd run_process(const std::vector<std::string>& argv, const EnvChanges& env,
                       std::chrono::seconds timeout) {
  Child child(argv, env);
  if (std::optional<ProcessEnd> end = child.wait(timeout)) {
    return *end;
  }
  child.stop(SIGKILL);
  // A wait_status of -1 makes both exited() and killed() false.
  return ProcessEnd{-1, "timed out"};
}

std::vector<std::string> install_path_filter(const std::string& dir) {
  std::vector<std::string> args;
  for (const std::string& p : {dir, launcher_path(dir), launcher_tmp_path(dir), launcher_old_path(dir),
                               state_file_path(dir), state_file_tmp_path(dir)}) {
    args.push_back("-P");
    args.push_back(p);
  }
  return args;
}

std::vector<TracedCall> parse_trace(const std::string& log, const std::string& install_dir) {
  std::vector<TracedCall> calls;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t paren = line.find('(');
    // Lines starting with '+' or '-' are strace's exit and signal notices, not calls.
    if (line.empty() || line[0] == '+' || line[0] == '-' || paren == std::string::npos) {
      continue;
    }
    TracedCall call{line.substr(0, paren), "", line};
    const std::size_t at = line.find(install_dir, paren);
    if (at != std::string::npos) {
      const std::size_t end = at + install_dir.size();
      // A file is the text after the install directory's slash up to a quote or '>', the end of a
      // -y descriptor name: "/i/lv-launcher.tmp" gives "lv-launcher.tmp". The directory itself is
      // ".", and a line not naming it keeps "".
      if (end < line.size() && line[end] == '/') {
        const std::size_t stop = line.find_first_of("\">", end + 1);
        call.file = line.substr(end + 1, stop == std::string::npos ? std::string::npos : stop - end - 1);
      } else {
        call.file = ".";
      }
    }
    calls.push_back(std::move(call));
  }
  std::map<std::pair<std::string, std::string>, int> seen;
  for (TracedCall& c : calls) {
    // Numbers calls per name and file: the third write to lv-launcher.tmp gets nth 3.
    c.nth = ++seen[{c.name, c.file}];
  }
  return calls;
}

std::vector<std::string> inject_at(const std::vector<TracedCall>& calls, std::size_t i,
                                   const std::string& install_dir, const std::string& action,
                                   const std::vector<std::string>& also_traced) {
  const TracedCall& call = calls[i];
  std::vector<std::string> paths = also_traced;
  paths.push_back(call.file == "." ? install_dir : install_dir + "/" + call.file);
  // strace -P matches a call by the first file it names (a path argument,
  // or a descriptor's path): rename(a, b) is traced for -P a, not for -P b.
  // That first install file is what parse_trace kept as the call's file.
  std::vector<std::string> files;
  for (const std::string& p : paths) {
    files.push_back(p == install_dir ? "." : p.substr(install_dir.size() + 1));
  }
  auto traced = [&](const TracedCall& c) {
    return std::find(files.begin(), files.end(), c.file) != files.end();
  };
  // strace's when= counts only calls that pass the -P filter, so the count is taken over the
  // traced files alone: for write(a), write(b), write(a) with i = 2 and only a traced, when=2.
  int nth = 0;
  for (std::size_t j = 0; j <= i; ++j) {
    nth += calls[j].name == call.name && traced(calls[j]) ? 1 : 0;
  }
  std::vector<std::string> args;
  for (const std::string& p : paths) {
    args.insert(args.end(), {"-P", p});
  }
  args.insert(args.end(), {"-e", "inject=" + call.name + ":" + action + ":when=" + std::to_string(nth)});
  return args;
}

bool shows_injection(const std::string& log) {
  return log.find("(INJECTED)") != std::string::npos;
}

bool count_may_vary(const TracedCall& call) {
  // Writes to lv-launcher.tmp after the first are the only calls reported as having a count that
  // may vary.
  return call.name == "write" && call.file == "lv-launcher.tmp" && call.nth > 1;
}

bool have_program(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace lv::test
