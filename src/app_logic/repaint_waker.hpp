#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/thread_annotations.hpp"
#include "status/update_status.hpp"

namespace lv {

// Turns any number of repaint requests between two frames into one wake-up
// of the event loop, so a download that reports after every chunk never makes
// the window the bottleneck. Shared between the loop and every RepaintHandle
// given out; it outlives the window if a worker still holds a handle.
class RepaintWaker {
 public:
  // `wake` must be safe to call from any thread while the waker is open
  // (glfwPostEmptyEvent is).
  explicit RepaintWaker(std::function<void()> wake) : wake_(std::move(wake)) {}

  // A waker with no loop yet: the worker starts before the window, and its
  // requests wake nothing until attach() names the loop to wake.
  RepaintWaker() : open_(false) {}

  // Names the loop to wake from now on and opens the waker. Requests made
  // before it woke nothing, so the loop calls frame_started() after this and
  // then reads the status.
  void attach(std::function<void()> wake) LV_EXCLUDES(wake_mutex_);

  // From any thread: wake the loop unless a wake-up is already pending.
  void request() LV_EXCLUDES(wake_mutex_);

  // On the loop's thread when a frame begins: requests from now on need a
  // new wake-up, because this frame may already have read the old state.
  void frame_started() { pending_.store(false, std::memory_order_release); }

  // On the loop's thread before the event loop goes away: later requests do
  // nothing. Returns once no request is inside `wake`.
  void close() LV_EXCLUDES(wake_mutex_);

 private:
  std::function<void()> wake_ LV_GUARDED_BY(wake_mutex_);
  std::atomic<bool> pending_{false};
  // Keeps close() from finishing while another thread is inside wake_, so the
  // event loop is never torn down under a wake-up. Taken at most once per
  // frame, never together with the status lock.
  Mutex wake_mutex_;
  bool open_ LV_GUARDED_BY(wake_mutex_) = true;
};

// A RepaintHandle that forwards to `waker`.
[[nodiscard]] RepaintHandle make_repaint_handle(const std::shared_ptr<RepaintWaker>& waker);

}  // namespace lv
