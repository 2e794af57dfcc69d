#include "app/status_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace lv {
namespace {

// The start check and "Retry" are tested with UpdateAttempts, where the
// ThreadSanitizer build runs them; here only the creation step.

// A worker that only counts its starts: creation must start none.
WorkerEntry counting_worker(const std::shared_ptr<std::atomic<int>>& starts) {
  return [starts](InstallPaths, StatusHandle, RepaintHandle) { starts->fetch_add(1); };
}

TEST(StatusApp, CreationMakesCheckingRecordAndStartsNothing) {
  auto starts = std::make_shared<std::atomic<int>>(0);
  auto app = create_status_app([] { return Result<InstallPaths>(InstallPaths{"/tmp/x/lumenvale"}); },
                               counting_worker(starts));
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ((*app)->paths().install_dir, "/tmp/x/lumenvale");
  EXPECT_EQ(snapshot((*app)->status()), UpdateStatus{Checking{}});
  EXPECT_FALSE((*app)->started());
  EXPECT_EQ(starts->load(), 0);
}

TEST(StatusApp, CreationFailureNamesTheInstallDirectory) {
  auto starts = std::make_shared<std::atomic<int>>(0);
  auto app = create_status_app([] { return Result<InstallPaths>(std::unexpected(os_error(ENOTDIR))); },
                               counting_worker(starts));
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message, "Cannot determine install directory: Not a directory (os error 20)");
  EXPECT_EQ(starts->load(), 0);
}

}  // namespace
}  // namespace lv
