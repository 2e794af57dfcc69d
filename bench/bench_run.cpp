// bench_run [--report FILE] [--first-frame FILE] -- COMMAND ARGS...
// Runs COMMAND once and prints what the benchmarks compare, one "key value"
// a line: wall time to its exit, to the sample launcher's start (from the
// timestamp in its report) and to the first frame (from the probe's file);
// peak resident memory and CPU time of the process (every thread, and the
// children it waited for); CPU time of its main thread, which is the
// window's thread in the pre-launcher; and the CPU time of its threads by
// name ("thread_cpu_s NAME SECONDS", sampled, so a thread that ended more
// than one period before the process may be short).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// utime + stime of one thread in clock ticks, or -1 once it is gone.
long long thread_cpu_ticks(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name may hold spaces; fields are counted after its ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) {
      stime = std::atoll(field.c_str());
      return utime + stime;
    }
  }
  return -1;
}

// The thread's name (comm) with spaces made underscores.
std::string thread_name(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name.empty() ? "?" : name;
}

// Every thread's latest CPU ticks, by thread id, with its name.
void sample_threads(pid_t pid, std::map<pid_t, std::pair<std::string, long long>>& threads) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    const long long t = thread_cpu_ticks(pid, tid);
    if (t < 0) continue;
    auto& entry = threads[tid];
    if (entry.first.empty()) entry.first = thread_name(pid, tid);
    entry.second = t;
  }
  closedir(d);
}

// A "key value" line of a file, e.g. the launcher's "started_monotonic_ns".
long long value_in_file(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + " ", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

void print_seconds(const char* key, long long ns) {
  if (ns < 0) {
    std::printf("%s none\n", key);
  } else {
    std::printf("%s %.4f\n", key, static_cast<double>(ns) / 1e9);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string report;
  std::string first_frame;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--report" && i + 1 < argc) {
      report = argv[++i];
    } else if (arg == "--first-frame" && i + 1 < argc) {
      first_frame = argv[++i];
    } else if (arg == "--") {
      ++i;
      break;
    } else {
      std::fprintf(stderr, "usage: bench_run [--report FILE] [--first-frame FILE] -- COMMAND ARGS...\n");
      return 2;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "bench_run: no command\n");
    return 2;
  }
  if (!report.empty()) unlink(report.c_str());
  if (!first_frame.empty()) unlink(first_frame.c_str());

  const long long start = monotonic_ns();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[i], nullptr, nullptr, argv + i, environ);
  if (rc != 0) {
    std::fprintf(stderr, "bench_run: cannot start %s: %s\n", argv[i], std::strerror(rc));
    return 1;
  }
  // Sample the main thread's CPU time until the process ends; the last
  // sample is at most one period old.
  long long main_ticks = 0;
  std::map<pid_t, std::pair<std::string, long long>> threads;
  int status = 0;
  rusage usage{};
  for (;;) {
    pid_t r = wait4(pid, &status, WNOHANG, &usage);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      std::perror("wait4");
      return 1;
    }
    long long t = thread_cpu_ticks(pid, pid);
    if (t >= 0) main_ticks = t;
    sample_threads(pid, threads);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long long ended = monotonic_ns();

  long long launcher_ns = -1;
  if (!report.empty()) {
    // The launcher outlives the pre-launcher; give it a moment to write.
    for (int tries = 0; tries < 500 && launcher_ns < 0; ++tries) {
      launcher_ns = value_in_file(report, "started_monotonic_ns");
      if (launcher_ns < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  long long frame_ns = first_frame.empty() ? -1 : value_in_file(first_frame, "first_frame_monotonic_ns");

  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("exit_status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  print_seconds("wall_s", ended - start);
  print_seconds("launcher_s", launcher_ns < 0 ? -1 : launcher_ns - start);
  print_seconds("first_frame_s", frame_ns < 0 ? -1 : frame_ns - start);
  std::printf("max_rss_kib %ld\n", usage.ru_maxrss);
  std::printf("cpu_s %.3f\n", static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
  std::printf("main_thread_cpu_s %.3f\n", static_cast<double>(main_ticks) / tick);
  std::map<std::string, long long> by_name;
  for (const auto& [tid, entry] : threads) {
    if (tid != pid) by_name[entry.first] += entry.second;
  }
  for (const auto& [name, ticks] : by_name) {
    std::printf("thread_cpu_s %s %.3f\n", name.c_str(), static_cast<double>(ticks) / tick);
  }
  return 0;
}
