// Kills an update with SIGKILL at each file-system call it makes on the
// install directory (strace injects the signal): every chunk's write, the
// fsyncs, the renames, the state-file write, the lock. After every one
// lv-launcher is a complete executable, old or new (where there was one),
// the state file names the new version only once the new launcher is in
// place, a launcher still starts without the server, and the next run
// completes the update. Also for a first install, and for a file system
// without hard links, where the old launcher is renamed aside, and for an
// update made from a patch (the new launcher decoded into its mapped file).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "install/install_paths.hpp"
#include "patch_writer.hpp"
#include "support/fault_tracing.hpp"
#include "support/traced_update_suite.hpp"
#include "support/update_run_fixture.hpp"

namespace lv::test {
namespace {

// Where the update starts from, and what the file system allows.
struct Scenario {
  const char* name;
  bool installed_before;  // launcher 1.0 in place when the update starts
  bool no_hard_links;     // link fails with EPERM (as on FAT): the old launcher is renamed aside
  bool patched = false;   // the server has a patch from 1.0 to 2.0
};

// Short test names in CTest's listing.
void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

class KillDuringUpdate : public TracedUpdateSuite<Scenario> {};

TEST_P(KillDuringUpdate, LauncherIsAlwaysCompleteAndStateFollowsIt) {
  const Scenario scenario = GetParam();
  UpdateRun f;
  f.prepare();
  f.body = padded_launcher("2.0", 48 * 1024);  // a few chunks
  f.manifest = LauncherManifest{"2.0", sha256_hex(f.body), f.body.size()};
  f.start_server();
  if (scenario.patched) {
    std::string patch;
    ASSERT_TRUE(write_launcher_patch(OLD_LAUNCHER, f.body, 3, f.body.size(), [&](std::string_view bytes) {
                  patch += bytes;
                  return Result<void>{};
                }).has_value());
    f.patches[std::string(PATCH_DIR_PATH) + sha256_hex(OLD_LAUNCHER) + "/" + f.manifest.sha256 + ".zst"] =
        patch;
  }
  const std::vector<std::string> run_args = {UPDATE_ONCE_PATH, f.install_dir, f.base_url(),
                                             shared_pki().ca_file};
  const std::vector<std::string> offline_args = {UPDATE_ONCE_PATH, f.install_dir, f.unreachable_base,
                                                 shared_pki().ca_file};
  auto reset = [&] {
    for (const std::string& p :
         {f.launcher(), f.tmp(), f.old(), f.state(), state_file_tmp_path(f.install_dir),
          launcher_patch_path(f.install_dir), launcher_patch_resume_path(f.install_dir)}) {
      ASSERT_OK(remove_if_present(p));
    }
    if (scenario.installed_before) {
      f.install(OLD_LAUNCHER, "1.0");
    }
  };
  // update_once under strace with `options`; without hard links, link
  // fails (it names lv-launcher, which is then always traced).
  auto traced = [&](const std::vector<std::string>& options, const std::string& log) {
    std::vector<std::string> args = {STRACE, "-qq", "-y", "-o", log};
    if (scenario.no_hard_links) {
      args.insert(args.end(), {"-e", "inject=link:error=EPERM"});
    }
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), run_args.begin(), run_args.end());
    return run_to_end(args, for_tracing(without_proxies()));
  };

  // A clean run, traced, lists the calls to interrupt.
  reset();
  const std::string log = f.home.path() + "/trace.log";
  const ProcessOutput clean = traced(install_path_filter(f.install_dir), log);
  ASSERT_TRUE(clean.exited(0)) << clean.err << read_file(log).value_or("");
  const std::vector<TracedCall> calls = parse_trace(read_file(log).value_or(""), f.install_dir);
  ASSERT_GE(calls.size(), 10U) << read_file(log).value_or("");
  // A patched update writes its file through the mapping, its blocks
  // reserved first.
  // and keeps the patch's bytes, recorded before the first one, for a later
  // attempt.
  if (scenario.patched) {
    for (const auto& [step, file] :
         {std::pair{"fallocate", "lv-launcher.tmp"}, std::pair{"write", "lv-launcher.patch"},
          std::pair{"rename", "lv-launcher.patch.resume.tmp"}}) {
      EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                              [&](const TracedCall& c) { return c.name == step && c.file == file; }))
          << step << " " << file << "\n"
          << read_file(log).value_or("");
    }
  }
  for (const char* step : {"write", "fsync", "fchmod", "rename", "flock"}) {
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const TracedCall& c) { return c.name == step; }))
        << step << "\n"
        << read_file(log).value_or("");
  }

  // Without hard links the old launcher is renamed aside.
  const bool renamed_aside = std::any_of(calls.begin(), calls.end(), [](const TracedCall& c) {
    return c.name == "rename" && c.file == "lv-launcher";
  });
  EXPECT_EQ(renamed_aside, scenario.no_hard_links && scenario.installed_before);

  const std::vector<std::string> also_traced =
      scenario.no_hard_links ? std::vector<std::string>{f.launcher()} : std::vector<std::string>{};
  int killed = 0;
  int not_reached = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const TracedCall& call = calls[i];
    SCOPED_TRACE("killed at call " + std::to_string(i + 1) + ": " + call.name + " #" +
                 std::to_string(call.nth) + " on " + call.file + ": " + call.line);
    // A later write to the download may not come at all when the body
    // arrives in fewer chunks this time; a few tries nearly always get it.
    ProcessOutput end;
    for (int attempt = 0; attempt < 3; ++attempt) {
      reset();
      end = traced(inject_at(calls, i, f.install_dir, "signal=KILL", also_traced), "/dev/null");
      if (end.killed() || !count_may_vary(call)) {
        break;
      }
    }
    if (!end.killed()) {
      EXPECT_TRUE(count_may_vary(call)) << "not killed: " << lv::test::describe(end.exit) << "\n" << end.err;
      ++not_reached;
      continue;
    }
    ++killed;

    // The launcher: a regular executable file holding all of the old or of
    // the new bytes. Only where the old one had to be renamed aside can a
    // crash leave it solely as lv-launcher.old, complete.
    struct stat st{};
    std::string content;
    if (::stat(f.launcher().c_str(), &st) == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0111, 0111U);
      content = read_file(f.launcher()).value_or("");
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
      const ProcessOutput offline = run_to_end(offline_args, without_proxies());
      EXPECT_TRUE(offline.exited(0)) << "no launcher to start: " << offline.err;
    }

    // The next run finishes the job.
    const ProcessOutput next = run_to_end(run_args, without_proxies());
    ASSERT_TRUE(next.exited(0)) << next.err;
    EXPECT_EQ(read_file(f.launcher()), f.body);
    EXPECT_EQ(file_mode(f.launcher()), 0755U);
    EXPECT_EQ(read_file(f.state()), state_bytes("2.0"));
    EXPECT_FALSE(path_exists(f.tmp()));
    EXPECT_FALSE(path_exists(f.old()));
    EXPECT_FALSE(path_exists(launcher_patch_path(f.install_dir)));
    EXPECT_FALSE(path_exists(launcher_patch_resume_path(f.install_dir)));
  }
  EXPECT_EQ(killed + not_reached, static_cast<int>(calls.size()));
  RecordProperty("crash_points", killed);
  std::printf("%s: %d crash points, %d later chunk writes not reached\n", scenario.name, killed, not_reached);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, KillDuringUpdate,
                         ::testing::Values(Scenario{"update", true, false},
                                           Scenario{"first_install", false, false},
                                           Scenario{"update_without_hard_links", true, true},
                                           Scenario{"patched_update", true, false, true}),
                         [](const ::testing::TestParamInfo<Scenario>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace lv::test
