// Fails each file-system call of an update in turn with an injected error
// (strace -e inject=CALL:error=E:when=N; the calls are listed from a traced
// clean run, and each is hit again by tracing only the file it works on).
// For every one: the run ends as the step's failure handling says (most
// steps show "Download failed: " with the system's message; a few failures
// are ignored by design and the update completes), the installed launcher is
// still a complete executable, the state file never names a version that is
// not in place, and the next run without the fault completes the update.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "install/install_paths.hpp"
#include "support/fault_tracing.hpp"
#include "support/traced_update_suite.hpp"
#include "support/update_run_fixture.hpp"

namespace lv::test {
namespace {

// The steps of an update, told apart by landmark calls of the traced run.
enum class Step { Decide, PatchBase, Write, SetAside, Install, Cleanup, State, Digest, HandOver };

const char* step_name(Step s) {
  static const char* const NAMES[] = {"decide",  "patch base",  "write tmp",     "set aside", "install",
                                      "cleanup", "state write", "digest record", "hand-over"};
  return NAMES[static_cast<int>(s)];
}

enum class Outcome {
  Completes,      // the failure is ignored by design; the update completes
  DownloadFails,  // "Download failed: {os message}"
  LaunchFails,    // updated, but the launcher cannot be started
};

// What an injected failure of each call must lead to. A call that is not in
// the table fails the test: a new file step needs a decision here.
// The stat-family calls stand as one "stat" here: which of them libc uses
// for a stat() or fstat() (newfstatat, statx, fstatat64...) is its own
// choice and changes between versions, and it says nothing about the update.
struct Rule {
  Step step;
  const char* call;  // a system call's name, or "stat" for any of the family
  const char* file;  // base name in the install directory, "." for itself
  Outcome outcome;
};

constexpr Rule RULES[] = {
    // The lock only guards against a second pre-launcher; without it the
    // update goes on. Reading the state or the launcher's status can only
    // make the update look needed, which it is.
    {Step::Decide, "openat", ".", Outcome::Completes},
    // Checking that the directory is the player's alone: one that cannot be
    // looked at is left to the steps after.
    {Step::Decide, "stat", ".", Outcome::Completes},
    {Step::Decide, "close", ".", Outcome::Completes},
    {Step::Decide, "flock", ".", Outcome::Completes},
    {Step::Decide, "stat", "lv-launcher", Outcome::Completes},
    {Step::Decide, "openat", "prelauncher_state.json", Outcome::Completes},
    {Step::Decide, "stat", "prelauncher_state.json", Outcome::Completes},
    {Step::Decide, "read", "prelauncher_state.json", Outcome::Completes},
    {Step::Decide, "close", "prelauncher_state.json", Outcome::Completes},
    // The installed launcher mapped as a patch's base, and its digest record
    // read: any failure only means no patch is asked for, and the whole
    // launcher comes as before.
    {Step::PatchBase, "openat", "lv-launcher", Outcome::Completes},
    {Step::PatchBase, "stat", "lv-launcher", Outcome::Completes},
    {Step::PatchBase, "mmap", "lv-launcher", Outcome::Completes},
    {Step::PatchBase, "close", "lv-launcher", Outcome::Completes},
    {Step::PatchBase, "openat", "prelauncher_launcher_digest", Outcome::Completes},
    {Step::PatchBase, "stat", "prelauncher_launcher_digest", Outcome::Completes},
    {Step::PatchBase, "read", "prelauncher_launcher_digest", Outcome::Completes},
    {Step::PatchBase, "close", "prelauncher_launcher_digest", Outcome::Completes},
    // The record of patch bytes an earlier attempt kept (none here), and
    // clearing the name of such bytes without a record: a failure only
    // leaves them for the next attempt to clear.
    {Step::PatchBase, "openat", "lv-launcher.patch.resume", Outcome::Completes},
    {Step::PatchBase, "unlink", "lv-launcher.patch", Outcome::Completes},
    // Clearing whatever is at the download's name (nothing, here: a failed
    // unlink leaves the exclusive create to find out), then creating,
    // writing, making executable (fstat, fchmod) and flushing the download.
    // It is hashed as it is written and never read back.
    {Step::Write, "unlink", "lv-launcher.tmp", Outcome::Completes},
    {Step::Write, "openat", "lv-launcher.tmp", Outcome::DownloadFails},
    {Step::Write, "write", "lv-launcher.tmp", Outcome::DownloadFails},
    {Step::Write, "stat", "lv-launcher.tmp", Outcome::DownloadFails},
    {Step::Write, "fchmod", "lv-launcher.tmp", Outcome::DownloadFails},
    {Step::Write, "fsync", "lv-launcher.tmp", Outcome::DownloadFails},
    {Step::Write, "close", "lv-launcher.tmp", Outcome::DownloadFails},
    // Clearing a stale lv-launcher.old may fail; a failed existence check
    // means the new file is renamed over lv-launcher directly; a failed link
    // falls back to renaming the old launcher aside.
    {Step::SetAside, "unlink", "lv-launcher.old", Outcome::Completes},
    {Step::SetAside, "stat", "lv-launcher", Outcome::Completes},
    {Step::SetAside, "link", "lv-launcher", Outcome::Completes},
    // Moving the new launcher in and making the move durable.
    {Step::Install, "rename", "lv-launcher.tmp", Outcome::DownloadFails},
    {Step::Install, "openat", ".", Outcome::DownloadFails},
    {Step::Install, "fsync", ".", Outcome::DownloadFails},
    {Step::Install, "close", ".", Outcome::Completes},
    // Deleting the old copy is allowed to fail (the next run clears it).
    {Step::Cleanup, "unlink", "lv-launcher.old", Outcome::Completes},
    // The state file's new content: made fresh beside it with its mode set
    // on the descriptor, flushed and closed (both checked), renamed over it.
    // Looking at what is at the state file's name (to clear a directory or
    // FIFO there) may fail; the rename then says what is in the way.
    {Step::State, "unlink", "prelauncher_state.json.tmp", Outcome::Completes},
    {Step::State, "openat", "prelauncher_state.json.tmp", Outcome::DownloadFails},
    {Step::State, "fchmod", "prelauncher_state.json.tmp", Outcome::DownloadFails},
    {Step::State, "write", "prelauncher_state.json.tmp", Outcome::DownloadFails},
    {Step::State, "fsync", "prelauncher_state.json.tmp", Outcome::DownloadFails},
    {Step::State, "close", "prelauncher_state.json.tmp", Outcome::DownloadFails},
    {Step::State, "stat", "prelauncher_state.json", Outcome::Completes},
    {Step::State, "rename", "prelauncher_state.json.tmp", Outcome::DownloadFails},
    // The installed launcher's digest recorded for the next start: its
    // identity (opened, looked at, closed) and the record written as the
    // state file is. Any failure only costs the next start one hash.
    {Step::Digest, "openat", "lv-launcher", Outcome::Completes},
    {Step::Digest, "stat", "lv-launcher", Outcome::Completes},
    {Step::Digest, "close", "lv-launcher", Outcome::Completes},
    {Step::Digest, "unlink", "prelauncher_launcher_digest.tmp", Outcome::Completes},
    {Step::Digest, "openat", "prelauncher_launcher_digest.tmp", Outcome::Completes},
    {Step::Digest, "fchmod", "prelauncher_launcher_digest.tmp", Outcome::Completes},
    {Step::Digest, "write", "prelauncher_launcher_digest.tmp", Outcome::Completes},
    {Step::Digest, "fsync", "prelauncher_launcher_digest.tmp", Outcome::Completes},
    {Step::Digest, "close", "prelauncher_launcher_digest.tmp", Outcome::Completes},
    {Step::Digest, "stat", "prelauncher_launcher_digest", Outcome::Completes},
    {Step::Digest, "rename", "prelauncher_launcher_digest.tmp", Outcome::Completes},
    // Releasing the lock; then the launcher's existence check before start.
    {Step::HandOver, "close", ".", Outcome::Completes},
    {Step::HandOver, "stat", "lv-launcher", Outcome::LaunchFails},
};

struct StepCall {
  TracedCall call;
  Step step;
};

// Walks the clean run's calls and places each in its step.
std::vector<StepCall> steps_of(const std::vector<TracedCall>& calls) {
  std::vector<StepCall> out;
  Step step = Step::Decide;
  bool written = false;
  for (const TracedCall& c : calls) {
    const bool is_tmp = c.file == "lv-launcher.tmp";
    const bool unlink = c.name == "unlink" || c.name == "unlinkat";
    written = written || step == Step::Write;
    if (step == Step::Cleanup && !written &&
        (c.file == "lv-launcher" || c.file == "prelauncher_launcher_digest")) {
      // Before the download: the patch route looking at its base.
      step = Step::PatchBase;
    } else if (unlink && is_tmp) {
      step = Step::Write;
    } else if (c.name == "openat" && is_tmp) {
      step = Step::Write;
    } else if (unlink && c.file == "lv-launcher.old") {
      step = step == Step::Write ? Step::SetAside : Step::Cleanup;
    } else if (c.name == "rename" && is_tmp) {
      step = Step::Install;
    } else if (c.file == "prelauncher_state.json.tmp") {
      step = Step::State;
    } else if (step == Step::State && c.file.starts_with("lv-launcher")) {
      step = Step::Digest;
    } else if (c.name == "close" && c.file == "." && (step == Step::State || step == Step::Digest)) {
      step = Step::HandOver;
    }
    out.push_back(StepCall{c, step});
  }
  return out;
}

// The name a rule knows `call` by: "stat" for the whole stat family, and
// "unlink" for unlinkat too (which one removes a name is the program's or
// libc's choice, and says nothing about the update).
std::string rule_name(const std::string& call) {
  static const std::set<std::string> STAT_FAMILY = {
      "stat",     "lstat",    "fstat",      "stat64",  "lstat64",   "fstat64", "oldstat",
      "oldlstat", "oldfstat", "newfstatat", "fstatat", "fstatat64", "statx"};
  if (call == "unlinkat") {
    return "unlink";
  }
  return STAT_FAMILY.contains(call) ? "stat" : call;
}

const Rule* rule_for(const StepCall& sc) {
  const std::string name = rule_name(sc.call.name);
  for (const Rule& r : RULES) {
    if (r.step == sc.step && name == r.call && sc.call.file == r.file) {
      return &r;
    }
  }
  return nullptr;
}

struct InjectedError {
  const char* name;
  const char* message;  // as the system words it, with its number
};

// Short test names in CTest's listing.
void PrintTo(const InjectedError& e, std::ostream* os) {
  *os << e.name;
}

// A rig: one server, one install directory reset to launcher 1.0 before each
// run, and update_once run under strace.
class FaultRig {
 public:
  FaultRig() {
    f.prepare();
    f.body = padded_launcher("2.0", 48 * 1024);  // a few chunks, so a few writes
    f.manifest = LauncherManifest{"2.0", sha256_hex(f.body), f.body.size()};
    f.start_server();
  }

  void reset() {
    for (const std::string& p :
         {f.launcher(), f.tmp(), f.old(), f.state(), state_file_tmp_path(f.install_dir),
          launcher_digest_path(f.install_dir), launcher_digest_tmp_path(f.install_dir)}) {
      ASSERT_OK(remove_if_present(p));
    }
    f.install(OLD_LAUNCHER, "1.0");
  }

  [[nodiscard]] std::vector<std::string> update_args() const {
    return {UPDATE_ONCE_PATH, f.install_dir, f.base_url(), shared_pki().ca_file};
  }

  // update_once under strace with the given extra options; unless they
  // name the paths to trace themselves, all install files are traced.
  [[nodiscard]] ProcessOutput run_traced(const std::vector<std::string>& options, const std::string& log) {
    std::vector<std::string> args = {STRACE, "-qq", "-y", "-o", log};
    args.insert(args.end(), options.begin(), options.end());
    if (std::find(options.begin(), options.end(), "-P") == options.end()) {
      for (const std::string& a : install_path_filter(f.install_dir)) {
        args.push_back(a);
      }
    }
    for (const std::string& a : update_args()) {
      args.push_back(a);
    }
    return run_to_end(args, for_tracing(without_proxies()));
  }

  [[nodiscard]] std::vector<StepCall> clean_trace() {
    reset();
    const std::string log = f.home.path() + "/clean.log";
    const ProcessOutput end = run_traced({}, log);
    EXPECT_TRUE(end.exited(0)) << end.err;
    return steps_of(parse_trace(read_file(log).value_or(""), f.install_dir));
  }

  // The launcher is a regular executable file holding all of the old or all
  // of the new bytes, and the state file names 2.0 only when 2.0 is there.
  void expect_sound_install() {
    struct stat st{};
    ASSERT_EQ(::stat(f.launcher().c_str(), &st), 0) << "no launcher left";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0111, 0111U) << std::oct << st.st_mode;
    const std::string content = read_file(f.launcher()).value_or("");
    EXPECT_TRUE(content == OLD_LAUNCHER || content == f.body) << content.size() << " bytes";
    if (read_file(f.state()) == state_bytes("2.0")) {
      EXPECT_EQ(content, f.body) << "the state file names a launcher that is not in place";
    }
  }

  void expect_updated() {
    EXPECT_EQ(read_file(f.launcher()), f.body);
    EXPECT_EQ(file_mode(f.launcher()), 0755U);
    EXPECT_EQ(read_file(f.state()), state_bytes("2.0"));
    EXPECT_FALSE(path_exists(f.tmp()));
  }

  // The next run, with the fault gone, completes the update. A copy of the
  // old launcher that could not be deleted after a completed update stays
  // until the next update clears it; it is never in the way.
  void expect_next_run_completes(bool old_copy_may_stay) {
    const ProcessOutput next = run_to_end(update_args(), without_proxies());
    ASSERT_TRUE(next.exited(0)) << next.err;
    expect_updated();
    if (old_copy_may_stay && path_exists(f.old())) {
      EXPECT_EQ(read_file(f.old()), OLD_LAUNCHER);
    } else {
      EXPECT_FALSE(path_exists(f.old()));
    }
  }

  UpdateRun f;
};

class IoFaults : public TracedUpdateSuite<InjectedError> {};

TEST_P(IoFaults, EachFileCallFailsSoundly) {
  const InjectedError error = GetParam();
  FaultRig rig;
  const std::vector<StepCall> calls = rig.clean_trace();
  ASSERT_GE(calls.size(), 20U);
  // Every kind of file step is in the run (so none can drop out unnoticed).
  for (const char* kind : {"write", "fsync", "fchmod", "rename", "link", "unlink", "flock"}) {
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const StepCall& c) {
      return rule_name(c.call.name) == kind;
    })) << kind;
  }
  const std::string launch_failure =
      "Failed to launch: Launcher binary not found at " + rig.f.launcher() + "\n";

  int injected = 0;
  int not_reached = 0;
  const std::string log = rig.f.home.path() + "/fault.log";
  std::vector<TracedCall> traced;
  for (const StepCall& sc : calls) {
    traced.push_back(sc.call);
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const StepCall& sc = calls[i];
    SCOPED_TRACE(std::string(error.name) + " at " + sc.call.name + " #" + std::to_string(sc.call.nth) +
                 " on " + sc.call.file + " (" + step_name(sc.step) + "): " + sc.call.line);
    const Rule* rule = rule_for(sc);
    if (rule == nullptr) {
      ADD_FAILURE() << "no rule for this call";
      continue;
    }
    // A later write to the download may not come at all when the body
    // arrives in fewer chunks this time; a few tries nearly always get it.
    ProcessOutput end;
    bool fired = false;
    for (int attempt = 0; attempt < 3 && !fired; ++attempt) {
      rig.reset();
      end = rig.run_traced(inject_at(traced, i, rig.f.install_dir, std::string("error=") + error.name), log);
      fired = shows_injection(read_file(log).value_or(""));
      if (!count_may_vary(sc.call)) {
        break;
      }
    }
    if (!fired) {
      EXPECT_TRUE(count_may_vary(sc.call)) << "the fault was never injected";
      ++not_reached;
      continue;
    }
    ++injected;
    switch (rule->outcome) {
      case Outcome::Completes:
        EXPECT_TRUE(end.exited(0)) << end.err;
        rig.expect_updated();
        break;
      case Outcome::DownloadFails:
        EXPECT_TRUE(end.exited(3));
        EXPECT_EQ(end.err, std::string("Download failed: ") + error.message + "\n");
        break;
      case Outcome::LaunchFails:
        EXPECT_TRUE(end.exited(3));
        EXPECT_EQ(end.err, launch_failure);
        rig.expect_updated();
        break;
    }
    rig.expect_sound_install();
    rig.expect_next_run_completes(sc.step == Step::Cleanup);
  }
  EXPECT_EQ(injected + not_reached, static_cast<int>(calls.size()));
  RecordProperty("faults_injected", injected);
  std::printf("%s: %d faults injected, %d later chunk writes not reached\n", error.name, injected,
              not_reached);
}

// Where the file system has no hard links (link fails with EPERM, as on
// FAT), the old launcher is renamed aside instead; a failure of either
// rename still leaves the old launcher in place.
TEST_P(IoFaults, WithoutHardLinksEitherRenameFailsSoundly) {
  const InjectedError error = GetParam();
  struct Case {
    const char* name;
    int rename_nth;  // 1: the old launcher aside, 2: the new one in
    std::string message;
  };
  const Case cases[] = {
      {"moving the old launcher aside", 1, "Failed to move old launcher aside (is it still running?)"},
      {"moving the new launcher in", 2, error.message},
  };
  FaultRig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " fails with " + error.name);
    rig.reset();
    const ProcessOutput end = rig.run_traced(
        {"-e", "inject=link:error=EPERM", "-e",
         "inject=rename:error=" + std::string(error.name) + ":when=" + std::to_string(c.rename_nth)},
        "/dev/null");
    EXPECT_TRUE(end.exited(3));
    EXPECT_EQ(end.err, "Download failed: " + c.message + "\n");
    EXPECT_EQ(read_file(rig.f.launcher()), OLD_LAUNCHER);
    EXPECT_EQ(read_file(rig.f.state()), state_bytes("1.0"));
    rig.expect_sound_install();
    rig.expect_next_run_completes(false);
  }
}

INSTANTIATE_TEST_SUITE_P(Errors, IoFaults,
                         ::testing::Values(InjectedError{"ENOSPC", "No space left on device (os error 28)"},
                                           InjectedError{"EIO", "Input/output error (os error 5)"},
                                           InjectedError{"EACCES", "Permission denied (os error 13)"}),
                         [](const ::testing::TestParamInfo<InjectedError>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace lv::test
