#include "app_logic/repaint_waker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lv {
namespace {

TEST(RepaintWaker, AFloodBetweenTwoFramesCostsOneWakeUp) {
  std::atomic<int> wakes{0};
  const auto waker = std::make_shared<RepaintWaker>([&] { wakes.fetch_add(1); });
  const RepaintHandle handle = make_repaint_handle(waker);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        handle.request_repaint();
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(wakes.load(), 1);

  // Once a frame has begun, the next status change needs its own wake-up.
  waker->frame_started();
  handle.request_repaint();
  handle.request_repaint();
  EXPECT_EQ(wakes.load(), 2);
}

TEST(RepaintWaker, WakesNothingAfterClose) {
  std::atomic<int> wakes{0};
  const auto waker = std::make_shared<RepaintWaker>([&] { wakes.fetch_add(1); });
  const RepaintHandle handle = make_repaint_handle(waker);
  waker->close();
  waker->frame_started();
  handle.request_repaint();
  EXPECT_EQ(wakes.load(), 0);
}

// The worker starts before the window: what it requests before the loop
// exists wakes nothing, and once the loop is attached its next frame start
// lets the next request through.
TEST(RepaintWaker, RequestsBeforeTheLoopIsAttachedWakeNothing) {
  const auto waker = std::make_shared<RepaintWaker>();
  const RepaintHandle handle = make_repaint_handle(waker);
  handle.request_repaint();
  std::atomic<int> wakes{0};
  waker->attach([&] { wakes.fetch_add(1); });
  handle.request_repaint();
  EXPECT_EQ(wakes.load(), 0);  // the request before the attach is still pending
  waker->frame_started();
  handle.request_repaint();
  EXPECT_EQ(wakes.load(), 1);
  waker->close();
  waker->frame_started();
  handle.request_repaint();
  EXPECT_EQ(wakes.load(), 1);
}

}  // namespace
}  // namespace lv
