#include "launch/start_launcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "install/install_paths.hpp"
#include "launch/display_text.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/launcher_report.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

// Each test copies these bytes into its own directory rather than running the file in place.
const std::string STAND_IN = LV_STAND_IN_LAUNCHER;

// Mode 0755 makes the copy executable. An ASSERT_OK failing here ends only this helper, so the
// caller sees it later as a failed start or a missing report.
void copy_stand_in_to(const std::string& path) {
  const Result<std::string> bytes = read_file(STAND_IN);
  ASSERT_OK(bytes);
  ASSERT_OK(write_file(path, *bytes, 0755));
}

// The launcher is started from a fresh install directory; the report it
// writes there tells what it got.
struct StartCase {
  const char* name;
  // Puts something at, or behind, launcher_path(dir) before the start.
  std::function<void(const std::string& dir)> arrange;
  std::vector<std::string> args;
};

TEST(StartLauncher, StartsWithArgumentsDirectoryEnvironmentAndCleanState) {
  // Set in this process so the report can show the launcher inherited it when no environment is
  // passed.
  ASSERT_EQ(::setenv("LV_SAMPLE_LAUNCHER_NOTE", "inherited value", 1), 0);
  // What the pre-launcher itself has that the launcher must not get: SIGPIPE
  // ignored, a blocked signal, and a descriptor open without close-on-exec.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGUSR1 is blocked in this thread; the launcher's report must still say "empty".
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
  // Opened without close-on-exec; the launcher must report only 0, 1 and 2, so the spawn has to
  // close this descriptor.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);

  const std::vector<StartCase> cases = {
      {"two arguments, one with a space",
       [](const std::string& dir) { copy_stand_in_to(launcher_path(dir)); },
       {"--profile", "two words"}},
      {"no arguments", [](const std::string& dir) { copy_stand_in_to(launcher_path(dir)); }, {}},
      {"empty, non-UTF-8 and multi-byte arguments byte for byte",
       [](const std::string& dir) { copy_stand_in_to(launcher_path(dir)); },
       {"", "\xff\xfe raw",
        "\xc3\xbcnic\xc3\xb6"
        "de",
        "a\tb\nc", "--x=\"quoted\""}},
      {"a symbolic link to an executable",
       [](const std::string& dir) {
         // A relative link beside the real file. argv[0] must still be launcher_path(dir), the
         // link's name, not its target.
         copy_stand_in_to(dir + "/real-launcher");
         ASSERT_EQ(::symlink("real-launcher", launcher_path(dir).c_str()), 0);
       },
       {"-v"}},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    // A fresh home per case, so no report from an earlier case can be read by mistake.
    const std::string dir = home.path() + "/lumenvale";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    c.arrange(dir);

    const Result<void> started = start_launcher(dir, c.args);
    ASSERT_TRUE(started) << started.error().message;

    // An empty optional means no report appeared at the path.
    const std::optional<LauncherReport> report =
        lv::test::wait_for_launcher_report(lv::test::stand_in_report_path(dir));
    ASSERT_TRUE(report.has_value());
    const LauncherReport& r = *report;
    // argv[0] is the launcher's own path, followed by the given arguments unchanged.
    std::vector<std::string> argv = {launcher_path(dir)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(r.args, argv);
    EXPECT_EQ(r.cwd, dir);
    EXPECT_EQ(r.note, "inherited value");
    EXPECT_EQ(r.sigpipe, "default");
    EXPECT_EQ(r.sigmask, "empty");
    // Exactly the standard descriptors; stray and any other descriptor of the test process are
    // closed.
    EXPECT_EQ(r.fds, (std::vector<int>{0, 1, 2}));
  }
  ::close(stray);
  // Restores the mask so later tests in this process run without SIGUSR1 blocked.
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &block, nullptr), 0);
}

// The program hands the launcher the environment the player started it
// with, not its own, which it changes for the window toolkit.
TEST(StartLauncher, AGivenEnvironmentIsTheLaunchersWholeEnvironment) {
  // Overwrites the value set by the earlier test, so the first case can tell inheritance from a
  // given list.
  ASSERT_EQ(::setenv("LV_SAMPLE_LAUNCHER_NOTE", "the process's own", 1), 0);
  struct EnvironmentCase {
    const char* name;
    std::optional<std::vector<std::string>> environment;
    std::optional<std::string> note;
  };
  // nullopt inherits this process's environment. A given list, even an empty one, is the whole
  // environment, so a variable missing from it reports as absent. Only the first "=" splits a name
  // from its value, as "given=value" shows.
  const std::vector<EnvironmentCase> cases = {
      {"none given: inherited", std::nullopt, "the process's own"},
      {"given: its value", std::vector<std::string>{"LV_SAMPLE_LAUNCHER_NOTE=given=value", "OTHER=1"},
       "given=value"},
      {"given without it: absent", std::vector<std::string>{"OTHER=1"}, std::nullopt},
      {"given empty: absent", std::vector<std::string>{}, std::nullopt},
  };
  for (const EnvironmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string dir = home.path() + "/lumenvale";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    copy_stand_in_to(launcher_path(dir));

    const Result<void> started = start_launcher(dir, {"arg"}, c.environment);
    ASSERT_TRUE(started) << started.error().message;

    const std::optional<LauncherReport> report = wait_for_launcher_report(stand_in_report_path(dir));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->note, c.note);
    EXPECT_EQ(report->args, (std::vector<std::string>{launcher_path(dir), "arg"}));
  }
}

TEST(StartLauncher, RelativeInstallDirectoryIsTheOneThatWasChecked) {
  TempDir base;
  const std::string before = std::filesystem::current_path();
  // Changing into base makes "u/lumenvale" a relative path for the start.
  ASSERT_EQ(::chdir(base.path().c_str()), 0);
  ASSERT_EQ(::mkdir("u", 0755), 0);
  ASSERT_EQ(::mkdir("u/lumenvale", 0755), 0);
  copy_stand_in_to("u/lumenvale/lv-launcher");

  const Result<void> started = start_launcher("u/lumenvale", {"x"});
  // The directory is restored before any assertion can end the test, so later tests do not run
  // inside base after TempDir removes it.
  ASSERT_EQ(::chdir(before.c_str()), 0);
  ASSERT_TRUE(started) << started.error().message;

  const std::optional<LauncherReport> report =
      lv::test::wait_for_launcher_report(lv::test::stand_in_report_path(base.path() + "/u/lumenvale"));
  ASSERT_TRUE(report.has_value());
  const LauncherReport& r = *report;
  // Both the working directory and argv[0] come out absolute, resolved against the directory that
  // was current at the call.
  EXPECT_EQ(r.cwd, base.path() + "/u/lumenvale");
  ASSERT_EQ(r.args.size(), 2U);
  EXPECT_EQ(r.args[0], base.path() + "/u/lumenvale/lv-launcher");
  EXPECT_EQ(r.args[1], "x");
}

// Each set-up call of the spawn that fails, in turn, fails the start as
// "Failed to start launcher" with the call's error, and nothing is started.
// Past the last call the same start succeeds, so every call was reached.
TEST(StartLauncher, FailedSpawnSetUpFailsTheStart) {
  // The hook counts set-up calls in seen and returns EINVAL for call number k, passing every other
  // result through. Once k reaches the number of calls, nothing fails, failed stays empty, and the
  // start must succeed, which ends the loop.
  std::vector<std::string> failed_calls;
  for (int k = 0;; ++k) {
    SCOPED_TRACE("failing set-up call #" + std::to_string(k));
    TempDir home;
    const std::string dir = home.path() + "/lumenvale";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    copy_stand_in_to(launcher_path(dir));
    int seen = 0;
    std::string failed;
    const Result<void> started =
        start_launcher(dir, {"arg"}, std::nullopt, [&](std::string_view call, int result) {
          if (seen++ == k) {
            failed = call;
            return EINVAL;
          }
          return result;
        });
    if (failed.empty()) {
      ASSERT_TRUE(started) << started.error().message;
      EXPECT_TRUE(lv::test::wait_for_launcher_report(lv::test::stand_in_report_path(dir)).has_value());
      break;
    }
    failed_calls.push_back(failed);
    // The name of the failed call is printed with each assertion, so a failure names the call.
    ASSERT_FALSE(started) << failed;
    EXPECT_EQ(started.error().message, "Failed to start launcher") << failed;
    ASSERT_NE(started.error().cause, nullptr);
    EXPECT_EQ(started.error().cause->message, "Invalid argument (os error 22)");
    // The report would name the stand-in's start; posix_spawn was never reached.
    EXPECT_FALSE(std::filesystem::exists(lv::test::stand_in_report_path(dir))) << failed;
  }
  // Each of these calls must have been failed on some pass, so each one's result is checked.
  for (const char* call :
       {"posix_spawn_file_actions_addchdir_np", "posix_spawn_file_actions_addclosefrom_np",
        "posix_spawnattr_setsigmask", "posix_spawnattr_setsigdefault", "posix_spawnattr_setflags"}) {
    EXPECT_NE(std::find(failed_calls.begin(), failed_calls.end(), call), failed_calls.end()) << call;
  }
}

// An expected failure of start_launcher for one arrangement of the launcher's path.
struct FailCase {
  const char* name;
  std::string dir_name;  // under a fresh temporary directory
  std::function<void(const std::string& launcher)> arrange;
  std::string message;  // "{P}" stands for the launcher path as text
  std::string cause;    // the OS error kept underneath, if any
};

// Missing files and dangling links are reported as not found with no cause. Files that exist but
// cannot run fail the spawn and keep the OS error as the cause.
TEST(StartLauncher, Failures) {
  const std::vector<FailCase> cases = {
      {"missing", "lumenvale", [](const std::string&) {}, "Launcher binary not found at {P}", ""},
      {"dangling link", "lumenvale",
       [](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); },
       "Launcher binary not found at {P}", ""},
      {"missing under a non-UTF-8 directory name", "lumen\xffvale", [](const std::string&) {},
       "Launcher binary not found at {P}", ""},
      {"a directory", "lumenvale", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
       "Failed to start launcher", "Permission denied (os error 13)"},
      {"not executable", "lumenvale",
       [](const std::string& p) {
         copy_stand_in_to(p);
         ASSERT_OK(change_mode(p, 0644));
       },
       "Failed to start launcher", "Permission denied (os error 13)"},
      {"not a valid executable", "lumenvale",
       [](const std::string& p) { ASSERT_OK(write_file(p, "\x01\x02garbage", 0755)); },
       "Failed to start launcher", "Exec format error (os error 8)"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string dir = home.path() + "/" + c.dir_name;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string launcher = launcher_path(dir);
    c.arrange(launcher);

    const Result<void> started = start_launcher(dir, {"arg"});
    ASSERT_FALSE(started);
    std::string message = c.message;
    // The 3 is the length of "{P}"; a message without the marker is used as it is.
    if (const std::size_t at = message.find("{P}"); at != std::string::npos) {
      message.replace(at, 3, display_text(launcher));
    }
    EXPECT_EQ(started.error().message, message);
    // An empty cause means the error must carry no OS error underneath.
    if (c.cause.empty()) {
      EXPECT_EQ(started.error().cause, nullptr);
    } else {
      ASSERT_NE(started.error().cause, nullptr);
      EXPECT_EQ(started.error().cause->message, c.cause);
    }
  }
}

// Valid UTF-8 passes through unchanged, and each ill-formed sequence becomes R. A truncated but
// otherwise valid start becomes a single R, while bytes that cannot begin or continue a valid
// sequence each become their own R, as the counts in the table show.
TEST(DisplayText, ReplacesEachIllFormedSequenceOnce) {
  struct Case {
    std::string in, out;
  };
  // R is what display_text puts in place of each ill-formed sequence.
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"/home/u/.local/share/lumenvale", "/home/u/.local/share/lumenvale"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a" + R + "b"},
      {"\xc3", R},  // truncated two-byte sequence
      {"\xf0\x9f\x98"
       "x",
       R + "x"},                            // truncated four-byte: one replacement
      {"\xc0\xaf", R + R},                  // overlong lead, then a lone continuation
      {"\xed\xa0\x80", R + R + R},          // surrogate: ED then two continuations
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xe2\x82"
       "\xe2\x82\xac",
       R + "\xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(display_text(c.in), c.out);
  }
}

}  // namespace
}  // namespace lv::test
