// What the program sets up for its window stays its own: the window's start
// reads no compose table (the window takes no text), and the launcher gets
// the environment the player started the program with, byte for byte. Seen
// from outside: strace of the real program, its window on screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/checks.hpp"
#include "support/e2e_harness.hpp"
#include "support/fault_tracing.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/window_pictures.hpp"

namespace lv::test {
namespace {

constexpr ExitInfo EXITED_0{0, 0};
constexpr auto RUN_TIMEOUT = 90s;
const std::string ENV = "/usr/bin/env";

// The execve of the launcher in an strace -v log: its whole environment. The
// log is read per process, so the call is never split over two lines.
std::optional<std::string> launcher_execve(const std::string& log) {
  for (const std::string& line : lines_of(log)) {
    if (line.find("execve(\"") != std::string::npos && line.find("/lv-launcher\"") != std::string::npos &&
        line.find("= 0") != std::string::npos) {
      return line;
    }
  }
  return std::nullopt;
}

// The reads of a compose table in an strace -y log (which names each
// descriptor's file): the system's for the locale, or the player's. libX11
// still opens the system's to see that it exists, and reads nothing of it.
std::vector<std::string> compose_table_reads(const std::string& log, const std::string& players_table) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(log)) {
    if (line.find("read(") == std::string::npos) {
      continue;
    }
    if (line.find("/Compose>") != std::string::npos || line.find(players_table + ">") != std::string::npos) {
      out.push_back(line.substr(0, 160));  // enough to tell which file
    }
  }
  return out;
}

TEST(ToolkitEnvironment, TheWindowReadsNoComposeTableAndTheLauncherGetsThePlayersEnvironment) {
  if (::access(STRACE.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no strace here";
  }
  struct Case {
    const char* name;
    bool player_sets_table;  // XCOMPOSEFILE in the player's environment
  };
  for (const Case c :
       {Case{"the player names a compose table", true}, Case{"the player names none", false}}) {
    SCOPED_TRACE(c.name);
    auto x = XServer::start();
    ASSERT_TRUE(x.has_value()) << x.error().message;
    Scene scene;
    BuildServer server(scene.dir() + "/server", scene.served_root());
    // At this rate the download lasts about four seconds, long enough for
    // the window to go on screen under strace: its toolkit has then started
    // all the way.
    ASSERT_TRUE(scene.publish("1", "1.0.0", 4U << 20));
    ASSERT_TRUE(server.start("1m"));

    const std::string players_table = scene.dir() + "/players-compose";
    ASSERT_OK(write_file(players_table, "<Multi_key> <a> <e> : \"\xc3\xa6\"\n"));
    const std::string traces = scene.dir() + "/strace";
    ASSERT_OK(make_directory(traces));
    std::vector<std::string> argv = {ENV};
    argv.push_back(c.player_sets_table ? "XCOMPOSEFILE=" + players_table : "--unset=XCOMPOSEFILE");
    for (const std::string& a :
         {STRACE, std::string("-ff"), std::string("--seccomp-bpf"), std::string("-v"), std::string("-y"),
          std::string("-s"), std::string("65536"), std::string("-e"), std::string("trace=execve,read"),
          std::string("-o"), traces + "/trace", std::string(LV_E2E_PRELAUNCHER)}) {
      argv.push_back(a);
    }
    (*x)->session().watch_maps();
    ASSERT_EQ(wait_for_end(**x, scene, scene.start_command(**x, argv), RUN_TIMEOUT), EXITED_0)
        << scene.prelauncher_output();
    const std::optional<LauncherReport> report = scene.wait_for_report();
    ASSERT_TRUE(report.has_value()) << "the launcher did not start; output:\n" << scene.prelauncher_output();
    EXPECT_EQ(report->version, "1.0.0");
    EXPECT_GT((*x)->session().maps_seen(), 0) << "the window never went on screen: its start proves nothing";

    const Result<std::string> read = read_per_process_traces(traces);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    const std::string& trace = *read;
    EXPECT_EQ(compose_table_reads(trace, players_table), std::vector<std::string>{});
    const std::optional<std::string> execve = launcher_execve(trace);
    ASSERT_TRUE(execve.has_value()) << "no execve of the launcher in the trace";
    EXPECT_EQ(execve->find("\"XCOMPOSEFILE=/dev/null\""), std::string::npos) << *execve;
    if (c.player_sets_table) {
      EXPECT_NE(execve->find("\"XCOMPOSEFILE=" + players_table + "\""), std::string::npos) << *execve;
    } else {
      EXPECT_EQ(execve->find("XCOMPOSEFILE="), std::string::npos) << *execve;
    }
  }
}

}  // namespace
}  // namespace lv::test
