// A stand-in launcher: writes what it was started with into "probe-report" in
// its working directory (written aside, then renamed, so a reader never sees
// half of it) and exits.
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Two lowercase hex digits per byte, high nibble first. An argument with spaces, line breaks or
// any byte value stays on one report line, and an empty argument gives an empty string.
std::string hex(const char* s) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (; *s != '\0'; ++s) {
    const auto c = static_cast<unsigned char>(*s);
    out += DIGITS[c >> 4];
    out += DIGITS[c & 0xF];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string report;
  char cwd[4096];
  report += "cwd " + std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "\n";
  for (int i = 0; i < argc; ++i) {
    report += "arg " + hex(argv[i]) + "\n";
  }
  const char* env = std::getenv("LV_PROBE_ENV");
  report += "env " + std::string(env != nullptr ? env : "-unset-") + "\n";
  // A null new action makes sigaction only read the SIGPIPE disposition.
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  report += std::string("sigpipe ") + (sa.sa_handler == SIG_DFL ? "default" : "changed") + "\n";
  // SIG_BLOCK with a null set only reads the mask; SIGUSR1 is the one signal checked.
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  report += std::string("sigmask ") + (::sigismember(&mask, SIGUSR1) == 0 ? "empty" : "blocked") + "\n";
  if (DIR* d = ::opendir("/proc/self/fd"); d != nullptr) {
    while (const dirent* e = ::readdir(d)) {
      // Skips "." and ".." and the descriptor opendir holds, so only descriptors the process
      // started with are listed.
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) {
        report += "fd " + std::string(e->d_name) + "\n";
      }
    }
    ::closedir(d);
  }
  // Exit code 2 means the part file could not be opened, and 3 means the rename failed.
  FILE* f = std::fopen("probe-report.part", "w");
  if (f == nullptr) {
    return 2;
  }
  std::fputs(report.c_str(), f);
  std::fclose(f);
  return std::rename("probe-report.part", "probe-report") == 0 ? 0 : 3;
}
