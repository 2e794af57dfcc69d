// Two pre-launchers at once (a double click): the install directory's lock
// makes the second wait while the first downloads and replaces the launcher;
// the second then finds it current and starts it without a download. Nothing
// in the directory is written twice or left half done, and no lock file
// appears among the install files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "install/install_lock.hpp"
#include "install/install_paths.hpp"
#include "support/fault_tracing.hpp"
#include "support/update_run_fixture.hpp"
#include "worker/update_sequence.hpp"

namespace lv::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view M = MANIFEST_PATH;

std::set<std::string> dir_entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") {
        names.insert(name);
      }
    }
    ::closedir(d);
  }
  return names;
}

long count(const std::vector<std::string>& paths, std::string_view path) {
  return std::count(paths.begin(), paths.end(), std::string(path));
}

// Requests for the launcher's bytes, by any route: its digest-named file, the
// fixed name or a patch.
long downloads(const std::vector<std::string>& paths) {
  return std::count_if(paths.begin(), paths.end(), [](const std::string& p) {
    return p.starts_with(DIGEST_DIR_PATH) || p.starts_with(PATCH_DIR_PATH) || p == LAUNCHER_DOWNLOAD_PATH;
  });
}

long count_lines_with(const std::string& text, std::string_view ending) {
  long n = 0;
  for (std::size_t at = text.find(ending); at != std::string::npos; at = text.find(ending, at + 1)) {
    ++n;
  }
  return n;
}

std::vector<int> pids_in(const std::string& text) {
  std::vector<int> pids;
  std::istringstream in(text);
  for (int pid = 0; in >> pid;) {
    pids.push_back(pid);
  }
  return pids;
}

// A launcher that notes its process id and then stays running, as a real
// one does while the player plays.
std::string recording_launcher(const std::string& starts_file, std::size_t size) {
  std::string s = "#!/bin/sh\n# lv-launcher 2.0\necho $$ >> '" + starts_file + "'\nexec sleep 120\n";
  while (s.size() < size) {
    s += "# padding so the body arrives in many chunks ...........................\n";
  }
  s.resize(size);
  return s;
}

class TwoInstances : public ::testing::Test {};

TEST_F(TwoInstances, StartedTogetherOneDownloadsBothStartTheLauncher) {
  struct Case {
    const char* name;
    bool installed_before;
  };
  for (const Case& c : {Case{"first install", false}, Case{"update from 1.0", true}}) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    const std::string starts = f.home.path() + "/starts.log";
    // 256 KiB in 16 KiB chunks with a pause before each: the download takes
    // a few seconds, so the second pre-launcher arrives while it runs.
    f.body = recording_launcher(starts, 256 * 1024);
    f.manifest = LauncherManifest{"2.0", sha256_hex(f.body), f.body.size()};
    f.chunk_delay = milliseconds(150);
    f.start_server();
    if (c.installed_before) {
      f.install(OLD_LAUNCHER, "1.0");
    }
    const std::vector<std::string> args = {UPDATE_ONCE_PATH, f.install_dir, f.base_url(),
                                           shared_pki().ca_file};

    // Both at once, each run to its end on a thread of its own.
    auto first =
        std::async(std::launch::async, [&] { return run_to_end(args, without_proxies(), seconds(60)); });
    auto second =
        std::async(std::launch::async, [&] { return run_to_end(args, without_proxies(), seconds(60)); });
    const std::optional<ProcessOutput> first_end = first.get();
    const std::optional<ProcessOutput> second_end = second.get();
    EXPECT_TRUE(first_end->exited(0)) << first_end->err;
    EXPECT_TRUE(second_end->exited(0)) << second_end->err;

    // Both asked for the manifest; only one downloaded.
    const std::vector<std::string> seen = f.server->paths();
    EXPECT_EQ(count(seen, M), 2) << ::testing::PrintToString(seen);
    EXPECT_EQ(count(seen, f.digest_path()), 1) << ::testing::PrintToString(seen);
    EXPECT_EQ(downloads(seen), c.installed_before ? 2 : 1) << "a patch, then the launcher";

    // The install is whole: the new launcher, its version and digest, the
    // log of both runs, nothing else (no lock file, no temporary).
    EXPECT_EQ(read_file(f.launcher()), f.body);
    EXPECT_EQ(file_mode(f.launcher()), 0755U);
    EXPECT_EQ(read_file(f.state()), state_bytes("2.0"));
    EXPECT_EQ(dir_entries(f.install_dir),
              (std::set<std::string>{"lv-launcher", "prelauncher.log", "prelauncher_launcher_digest",
                                     "prelauncher_state.json"}));
    // Each run logged its own decision and start of the launcher.
    const std::string log = read_file(event_log_path(f.install_dir)).value_or("");
    EXPECT_EQ(count_lines_with(log, " decision: install version 2.0 ("), 1) << log;
    EXPECT_EQ(count_lines_with(log, " decision: the installed launcher is current (version 2.0 installed)\n"),
              1)
        << log;
    EXPECT_EQ(count_lines_with(log, " launcher: started\n"), 2) << log;

    // Both started it (each launcher notes itself, shortly after its start).
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (pids_in(read_file(starts).value_or("")).size() < 2 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    const std::vector<int> launchers = pids_in(read_file(starts).value_or(""));
    EXPECT_EQ(launchers.size(), 2U);

    // A launcher that keeps running holds no lock: a third pre-launcher
    // goes straight through to its own start.
    const ProcessOutput third = run_to_end(args, without_proxies(), seconds(60));
    EXPECT_TRUE(third.exited(0)) << third.err;
    EXPECT_EQ(downloads(f.server->paths()), downloads(seen));

    // The launchers were started here; end them (and the third) by their ids.
    const auto third_deadline = std::chrono::steady_clock::now() + seconds(30);
    while (pids_in(read_file(starts).value_or("")).size() < 3 &&
           std::chrono::steady_clock::now() < third_deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    for (int pid : pids_in(read_file(starts).value_or(""))) {
      ::kill(pid, SIGKILL);
    }
  }
}

// A thread-safe record of the status values one in-process run writes.
struct Writes {
  std::mutex mutex;
  std::vector<UpdateStatus> values;  // guarded by mutex
  std::vector<UpdateStatus> copy() {
    std::lock_guard lock(mutex);
    return values;
  }
};

TEST_F(TwoInstances, WaiterShowsCheckingThenStartsTheLauncherTheOtherInstalled) {
  UpdateRun f;
  f.prepare();
  f.start_server();
  f.install(OLD_LAUNCHER, "1.0");

  // The test plays the first pre-launcher: it holds the lock.
  std::optional<Result<InstallLock>> held(InstallLock::acquire(f.install_dir));
  ASSERT_TRUE(held->has_value()) << held->error().message;

  const StatusHandle status = make_status_handle();
  Writes writes;
  const RepaintHandle repaint([&] {
    std::lock_guard lock(writes.mutex);
    writes.values.push_back(snapshot(status));
  });
  WorkerSettings settings = f.settings();
  int launched = 0;
  settings.on_launched = [&launched] { ++launched; };
  std::thread worker([&] { run_worker(InstallPaths{f.install_dir}, status, repaint, settings); });

  // The second has its manifest, then waits: still Checking, nothing written.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (count(f.server->paths(), M) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::this_thread::sleep_for(milliseconds(300));  // time to go wrong, if it would
  EXPECT_TRUE(std::holds_alternative<Checking>(snapshot(status)));
  EXPECT_TRUE(writes.copy().empty());
  EXPECT_EQ(downloads(f.server->paths()), 0);
  EXPECT_FALSE(path_exists(f.tmp()));

  // Meanwhile the first puts launcher 2.0 in place, then lets go.
  f.install(f.body, "2.0");
  held.reset();
  worker.join();

  // The second finds it current: no download, straight to the start.
  EXPECT_EQ(launched, 1);
  const std::vector<UpdateStatus> seen = writes.copy();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<Launching>(seen[0]));
  EXPECT_EQ(downloads(f.server->paths()), 0);
  EXPECT_EQ(read_file(f.launcher()), f.body);
}

TEST(InstallLock, TakesTurnsAndLeavesNoFile) {
  TempDir home;
  const std::string dir = home.path() + "/lumenvale";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);

  Result<InstallLock> first = InstallLock::acquire(dir);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(dir_entries(dir).empty());  // the directory itself is locked

  // Another open file description of the directory cannot take it meanwhile.
  const int probe = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);

  // Moving the lock keeps it held; dropping it lets the next one in.
  InstallLock moved = std::move(*first);
  first = std::unexpected(fail("moved"));
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), -1);
  {
    InstallLock gone = std::move(moved);
  }
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);

  // Nothing to lock: the system's error.
  const Result<InstallLock> missing = InstallLock::acquire(dir + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lv::test
