// A stand-in for the real launcher: it reports that it started, which version
// it is, the exact bytes of its arguments, its working directory and how it
// was started (a variable passed on in its environment, its SIGPIPE handling
// and signal mask, the descriptors it was given), then ends. The report goes
// to standard output and to a file, so the demo can show it and tests can
// read it after the pre-launcher has gone.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "install/atomic_file.hpp"

#ifndef LV_SAMPLE_LAUNCHER_VERSION
#error "LV_SAMPLE_LAUNCHER_VERSION must be defined at build time"
#endif

namespace {

// Printable ASCII stays as it is; every other byte (and the backslash itself)
// becomes \xHH, so arguments with spaces, control or non-UTF-8 bytes can be
// compared exactly.
std::string escape_bytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string current_dir() {
  std::string buf(PATH_MAX, '\0');
  if (getcwd(buf.data(), buf.size()) == nullptr) {
    return "(getcwd failed: " + std::generic_category().message(errno) + ")";
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

std::string own_dir() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) {
    return ".";
  }
  buf.resize(static_cast<std::size_t>(n));
  auto slash = buf.rfind('/');
  return slash == std::string::npos ? "." : buf.substr(0, slash);
}

// Written under a temporary name and renamed, so a reader polling for the
// file never sees half a report; the temporary is this process's own, as two
// launchers may report at once.
lv::Result<void> write_report_file(const std::string& path, const std::string& text) {
  return lv::write_file_atomically(
      path, text,
      lv::AtomicWrite{
          .mode = 0644, .clear_target = false, .tmp_path = path + ".tmp" + std::to_string(getpid())});
}

// Whether the /proc/self/fd entry `name` is descriptor `fd`. Parsed whole
// and checked, as atoi would read a name it cannot parse as descriptor 0.
bool names_descriptor(std::string_view name, int fd) {
  int value = -1;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  return error == std::errc{} && end == name.data() + name.size() && value == fd;
}

// How the process was started beyond its arguments: what a launcher must
// not inherit from the pre-launcher (a changed signal setup, stray
// descriptors) and one variable it must (LV_SAMPLE_LAUNCHER_NOTE).
std::string start_conditions() {
  std::string text;
  if (const char* note = std::getenv("LV_SAMPLE_LAUNCHER_NOTE")) {
    text += "note " + escape_bytes(note) + "\n";
  }
  struct sigaction sa{};
  sigaction(SIGPIPE, nullptr, &sa);
  text += std::string("sigpipe ") + (sa.sa_handler == SIG_DFL ? "default" : "changed") + "\n";
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  text += std::string("sigmask ") + (sigismember(&mask, SIGUSR1) == 0 ? "empty" : "blocked") + "\n";
  if (DIR* d = opendir("/proc/self/fd"); d != nullptr) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.' && !names_descriptor(e->d_name, dirfd(d))) {
        text += "fd " + std::string(e->d_name) + "\n";
      }
    }
    closedir(d);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long started_ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;

  std::string text = "lv-sample-launcher started\n";
  text += "version " + escape_bytes(LV_SAMPLE_LAUNCHER_VERSION) + "\n";
  text += "pid " + std::to_string(getpid()) + "\n";
  text += "started_monotonic_ns " + std::to_string(started_ns) + "\n";
  text += "cwd " + escape_bytes(current_dir()) + "\n";
  text += "argc " + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) {
    text += "arg" + std::to_string(i) + " " + escape_bytes(argv[i]) + "\n";
  }
  text += start_conditions();
  text += "end\n";

  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);

  const char* env_path = std::getenv("LV_SAMPLE_LAUNCHER_REPORT");
  std::string path = (env_path != nullptr && *env_path != '\0')
                         ? std::string(env_path)
                         : own_dir() + "/lv-sample-launcher-report.txt";
  if (const lv::Result<void> written = write_report_file(path, text); !written) {
    std::fprintf(stderr, "lv-sample-launcher: cannot write report %s: %s\n", path.c_str(),
                 written.error().message.c_str());
    return 1;
  }
  return 0;
}
