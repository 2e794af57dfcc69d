// Kills an update with SIGKILL at each file-system call it makes on the
// install directory (strace injects the signal): every chunk's write, the
// fsyncs, the renames, the state-file write, the lock. After every one
// lv-launcher is a complete executable, old or new (where there was one),
// the state file names the new version only once the new launcher is in
// place, a launcher still starts without the server, and the next run
// completes the update. Also for a first install, and for a file system
// without hard links, where the old launcher is renamed aside.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "files/install_paths.hpp"
#include "update_run_fixture.hpp"

extern char** environ;

namespace lv::test {
namespace {

const std::string STRACE = "/usr/bin/strace";

// Runs argv to its end; returns the raw wait status.
int run_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Only the calls that touch the install directory or its files are traced
// (and counted): those are the steps a crash can interrupt.
std::vector<std::string> traced_paths(const std::string& dir) {
  std::vector<std::string> args;
  for (const std::string& p :
       {dir, launcher_path(dir), launcher_tmp_path(dir), launcher_old_path(dir), state_file_path(dir)}) {
    args.push_back("-P");
    args.push_back(p);
  }
  return args;
}

// The system call names of an strace log, in order.
std::vector<std::string> syscall_names(const std::string& log) {
  std::vector<std::string> names;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t paren = line.find('(');
    if (line.empty() || line[0] == '+' || line[0] == '-' || paren == std::string::npos) {
      continue;
    }
    names.push_back(line.substr(0, paren));
  }
  return names;
}

// Where the update starts from, and what the file system allows.
struct Scenario {
  const char* name;
  bool installed_before;  // launcher 1.0 in place when the update starts
  bool no_hard_links;     // link fails with EPERM (as on FAT): the old launcher is renamed aside
};

class KillDuringUpdate : public ::testing::TestWithParam<Scenario> {
 protected:
  static void SetUpTestSuite() { UpdateRun::init_suite(); }
  static void TearDownTestSuite() { UpdateRun::end_suite(); }
};

TEST_P(KillDuringUpdate, LauncherIsAlwaysCompleteAndStateFollowsIt) {
  const Scenario scenario = GetParam();
  ASSERT_EQ(::access(STRACE.c_str(), X_OK), 0) << "strace is needed (scripts/install-deps.sh)";
  UpdateRun f;
  f.prepare();
  f.body = padded_launcher("2.0", 48 * 1024);  // a few chunks
  f.manifest = LauncherManifest{"2.0", sha256_hex(f.body), f.body.size()};
  f.start_server();
  const std::string helper = UPDATE_ONCE_PATH;
  const std::vector<std::string> run_args = {helper, f.install_dir, f.base_url(), f.pki.ca_file};
  const std::vector<std::string> offline_args = {helper, f.install_dir, f.unreachable_base, f.pki.ca_file};
  auto reset = [&] {
    for (const std::string& p : {f.launcher(), f.tmp(), f.old(), f.state()}) {
      ::unlink(p.c_str());
    }
    if (scenario.installed_before) {
      f.install(OLD_LAUNCHER, "1.0");
    }
  };
  // strace around update_once: only install-directory calls are counted;
  // `kill` (a call name and its count) is where SIGKILL comes.
  auto traced = [&](const std::string& log, const std::string& call, int nth) {
    std::vector<std::string> args = {STRACE, "-qq", "-o", log};
    const std::string kill = call.empty() ? "" : ":signal=KILL:when=" + std::to_string(nth);
    if (scenario.no_hard_links) {
      args.push_back("-e");
      args.push_back("inject=link:error=EPERM" + (call == "link" ? kill : ""));
    }
    if (!call.empty() && !(scenario.no_hard_links && call == "link")) {
      args.push_back("-e");
      args.push_back("inject=" + call + kill);
    }
    for (const std::string& a : traced_paths(f.install_dir)) {
      args.push_back(a);
    }
    args.insert(args.end(), run_args.begin(), run_args.end());
    return args;
  };

  // A clean run, traced, lists the calls to interrupt.
  reset();
  const std::string log = f.home.path() + "/trace.log";
  const int clean = run_process(traced(log, "", 0));
  ASSERT_TRUE(WIFEXITED(clean) && WEXITSTATUS(clean) == 0) << read_file(log);
  const std::vector<std::string> calls = syscall_names(read_file(log));
  ASSERT_GE(calls.size(), 10U) << read_file(log);
  for (const char* step : {"write", "fsync", "fchmod", "rename", "chmod", "flock"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), step), calls.end()) << step << "\n" << read_file(log);
  }

  std::map<std::string, int> seen;
  int killed = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const int nth = ++seen[calls[i]];
    SCOPED_TRACE("killed at call " + std::to_string(i + 1) + ": " + calls[i] + " #" + std::to_string(nth));
    reset();
    const int status = run_process(traced("/dev/null", calls[i], nth));
    const bool was_killed = (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                            (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
    EXPECT_TRUE(was_killed) << "wait status " << status;
    killed += was_killed ? 1 : 0;

    // The launcher: a regular executable file holding all of the old or of
    // the new bytes. Only where the old one had to be renamed aside can a
    // crash leave it solely as lv-launcher.old, complete.
    struct stat st {};
    std::string content;
    if (::stat(f.launcher().c_str(), &st) == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0111, 0111U);
      content = read_file(f.launcher());
      EXPECT_TRUE(content == OLD_LAUNCHER || content == f.body) << content.size() << " bytes";
    } else if (scenario.installed_before) {
      EXPECT_TRUE(scenario.no_hard_links) << "no launcher left";
      EXPECT_EQ(read_file(f.old()), OLD_LAUNCHER);
    }
    // The state file may be old, new, empty or cut short, but it names the
    // new version only when the new launcher is in place.
    if (read_file(f.state()) == state_bytes("2.0")) {
      EXPECT_EQ(content, f.body);
    }

    // Nothing lost: with the server out of reach, a launcher still starts
    // wherever one was installed before.
    if (scenario.installed_before) {
      const int offline = run_process(offline_args);
      EXPECT_TRUE(WIFEXITED(offline) && WEXITSTATUS(offline) == 0) << "no launcher to start";
    }

    // The next run finishes the job.
    const int next = run_process(run_args);
    ASSERT_TRUE(WIFEXITED(next) && WEXITSTATUS(next) == 0);
    EXPECT_EQ(read_file(f.launcher()), f.body);
    EXPECT_EQ(file_mode(f.launcher()), 0755U);
    EXPECT_EQ(read_file(f.state()), state_bytes("2.0"));
    EXPECT_FALSE(exists(f.tmp()));
    EXPECT_FALSE(exists(f.old()));
  }
  EXPECT_EQ(killed, static_cast<int>(calls.size()));
  std::printf("%s: %d crash points\n", scenario.name, killed);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, KillDuringUpdate,
                         ::testing::Values(Scenario{"update", true, false},
                                           Scenario{"first_install", false, false},
                                           Scenario{"update_without_hard_links", true, true}),
                         [](const ::testing::TestParamInfo<Scenario>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace lv::test
