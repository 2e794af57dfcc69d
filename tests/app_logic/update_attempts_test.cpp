#include "app_logic/update_attempts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "install/install_paths.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lv {
namespace {

// What the fake workers saw; shared with the detached threads, which may
// outlive a failing test.
struct WorkerLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<InstallPaths> paths;  // guarded by mutex

  std::size_t wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [&] { return paths.size() >= count; });
    return paths.size();
  }
  std::size_t count() {
    const std::lock_guard lock(mutex);
    return paths.size();
  }
};

// A worker that reports a failure, as every real run that does not hand over ends.
WorkerEntry failing_worker(const std::shared_ptr<WorkerLog>& log) {
  return [log](InstallPaths paths, StatusHandle status, RepaintHandle repaint) {
    set_status(status, repaint, Failed{"Cannot reach update server: test"});
    const std::lock_guard lock(log->mutex);
    log->paths.push_back(std::move(paths));
    log->changed.notify_all();
  };
}

TEST(UpdateAttempts, StartCheckStartsOneWorkerPerAttempt) {
  auto log = std::make_shared<WorkerLog>();
  UpdateAttempts a(InstallPaths{"/data/lumenvale"}, make_status_handle(Checking{}), failing_worker(log));
  EXPECT_FALSE(a.started());
  auto repaints = std::make_shared<std::atomic<int>>(0);
  const RepaintHandle repaint([repaints] { repaints->fetch_add(1); });

  // First frame and many more while the first attempt runs.
  for (int frame = 0; frame < 100; ++frame) {
    ASSERT_TRUE(a.start_check(repaint).has_value());
    EXPECT_TRUE(a.started());
  }
  EXPECT_EQ(log->wait_for(1), 1U);
  // The worker wrote the window's own record, through the handle it was given.
  EXPECT_EQ(snapshot(a.status()), UpdateStatus(Failed{"Cannot reach update server: test"}));
  EXPECT_EQ(repaints->load(), 1);

  a.retry();
  EXPECT_FALSE(a.started());
  EXPECT_EQ(snapshot(a.status()), UpdateStatus{Checking{}});
  EXPECT_EQ(log->count(), 1U);     // Retry itself starts nothing
  EXPECT_EQ(repaints->load(), 1);  // and requests no repaint

  for (int frame = 0; frame < 100; ++frame) {
    ASSERT_TRUE(a.start_check(repaint).has_value());
  }
  EXPECT_EQ(log->wait_for(2), 2U);
  // Give a wrongly started third worker the time to show up.
  EXPECT_EQ(log->wait_for(3, std::chrono::milliseconds(300)), 2U);
  const std::lock_guard lock(log->mutex);
  for (const InstallPaths& p : log->paths) {
    EXPECT_EQ(p.install_dir, "/data/lumenvale");
  }
}

// Support reads in the log that the player asked again.
TEST(UpdateAttempts, ARetryIsLogged) {
  const test::TempDir dir;
  auto log = std::make_shared<WorkerLog>();
  UpdateAttempts a(InstallPaths{dir.path()}, make_status_handle(Checking{}), failing_worker(log));
  ASSERT_TRUE(a.start_check(RepaintHandle{}).has_value());
  EXPECT_EQ(log->wait_for(1), 1U);
  a.retry();
  const std::string text = test::read_file(event_log_path(dir.path())).value_or("");
  EXPECT_TRUE(text.ends_with("] window: Retry\n")) << text;
}

}  // namespace
}  // namespace lv
