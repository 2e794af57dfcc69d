/*
 * Checks the shared status record that the updater writes and the window reads. make_status_handle
 * starts it at Checking unless given a value. set_status replaces the value and requests one
 * repaint, store_status replaces it without a repaint, and snapshot returns a copy. Concurrent
 * writers replace whole values while a reader checks that no snapshot mixes parts of two values.
 * Copies of a handle share one record, which lives until the last copy goes.
 */
#include "status/update_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace lv {
namespace {

TEST(UpdateStatus, StartsCheckingAndEveryWriteRequestsOneRepaint) {
  auto status = make_status_handle();
  EXPECT_EQ(snapshot(status), UpdateStatus{Checking{}});

  std::atomic<int> repaints{0};
  const RepaintHandle repaint([&] { repaints.fetch_add(1); });
  // Downloading holds progress, downloaded and total; here 5 of 10, at 0.5.
  set_status(status, repaint, Downloading{0.5F, 5, 10});
  EXPECT_EQ(snapshot(status), UpdateStatus(Downloading{0.5F, 5, 10}));
  set_status(status, repaint, Failed{"Download failed: x"});
  EXPECT_EQ(snapshot(status), UpdateStatus(Failed{"Download failed: x"}));
  // One repaint for each of the two set_status calls.
  EXPECT_EQ(repaints.load(), 2);

  // The window's Retry write requests nothing.
  store_status(status, Checking{});
  EXPECT_EQ(snapshot(status), UpdateStatus{Checking{}});
  EXPECT_EQ(repaints.load(), 2);
}

TEST(UpdateStatus, SnapshotIsACopyThatLaterWritesDoNotChange) {
  auto status = make_status_handle(Failed{"first"});
  const UpdateStatus copy = snapshot(status);
  store_status(status, Failed{"second"});
  EXPECT_EQ(std::get<Failed>(copy).message, "first");
  EXPECT_EQ(std::get<Failed>(snapshot(status)).message, "second");
}

TEST(UpdateStatus, AcceptsProgressValuesThatAreNotFractions) {
  auto status = make_status_handle();
  // A default RepaintHandle is accepted by set_status as a target for its repaint request.
  const RepaintHandle none;
  // Values outside 0 to 1 are stored unchanged. NaN is compared through isnan because NaN never
  // equals itself.
  for (const float p : {1.5F, INFINITY, NAN, -0.0F}) {
    set_status(status, none, Downloading{p, 3, 0});
    const auto got = std::get<Downloading>(snapshot(status));
    EXPECT_EQ(std::isnan(got.progress), std::isnan(p));
    if (!std::isnan(p)) {
      EXPECT_EQ(got.progress, p);
    }
  }
}

// Writers replace whole values whose parts agree with one another; a reader
// must never see parts of two different values. Run under ThreadSanitizer too.
TEST(UpdateStatus, ConcurrentWritersNeverShowAHalfWrittenValue) {
  auto status = make_status_handle();
  std::atomic<int> repaints{0};
  const RepaintHandle repaint([&] { repaints.fetch_add(1, std::memory_order_relaxed); });
  constexpr int WRITERS = 3;
  constexpr int WRITES = 4000;

  std::atomic<bool> done{false};
  std::atomic<long> torn{0};
  std::atomic<long> seen{0};
  std::thread reader([&] {
    while (!done.load()) {
      const UpdateStatus s = snapshot(status);
      seen.fetch_add(1);
      // The reader only checks each value's parts against one another, since any writer's value
      // may be current.
      if (const auto* d = std::get_if<Downloading>(&s)) {
        // Consistent values have downloaded == 2 * total and progress == 2.
        if (d->downloaded != 2 * d->total || d->progress != 2.0F) {
          torn.fetch_add(1);
        }
      } else if (const auto* f = std::get_if<Failed>(&s)) {
        // Consistent messages are one repeated letter.
        if (f->message.find_first_not_of(f->message.front()) != std::string::npos) {
          torn.fetch_add(1);
        }
      }
    }
  });

  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      // Not before the reader runs: on a loaded machine the writers could
      // otherwise all finish before it is first scheduled.
      while (seen.load() == 0) {
        std::this_thread::yield();
      }
      // Even i writes Downloading with total i + w, so i = 2 and w = 1 give total 3 and downloaded
      // 6. Odd i writes a Failed message of 50 + i % 200 copies of the writer's own letter, 'a',
      // 'b' or 'c'.
      for (int i = 1; i <= WRITES; ++i) {
        if (i % 2 == 0) {
          const auto total = static_cast<std::uint64_t>(i + w);
          set_status(status, repaint, Downloading{2.0F, 2 * total, total});
        } else {
          set_status(status, repaint,
                     Failed{std::string(static_cast<std::size_t>(50 + i % 200), static_cast<char>('a' + w))});
        }
      }
    });
  }
  for (auto& t : writers) {
    t.join();
  }
  // Set only after every writer has joined, so the reader keeps taking snapshots throughout the
  // writes.
  done.store(true);
  reader.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(seen.load(), 0);
  // 3 × 4000 = 12000: every set_status requests exactly one repaint, even under contention.
  EXPECT_EQ(repaints.load(), WRITERS * WRITES);
}

TEST(UpdateStatus, HandlesShareOneRecordThatLivesAsLongAsAnyHandle) {
  StatusHandle worker_copy;
  {
    auto app = make_status_handle();
    worker_copy = app;
    store_status(app, Launching{});
  }
  EXPECT_EQ(snapshot(worker_copy), UpdateStatus{Launching{}});
  // Only the copy is left once app's scope ends, and it still reads the Launching written through
  // app.
  EXPECT_EQ(worker_copy.use_count(), 1);
}

}  // namespace
}  // namespace lv
