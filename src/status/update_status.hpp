#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/thread_annotations.hpp"

namespace lv {

// The one piece of state the worker and the window share. Each write replaces
// the whole value, so a reader never mixes the numbers of one step with the
// text of another.
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct Downloading {
  float progress = 0.0F;  // downloaded / total in single precision; not clamped
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  bool operator==(const Downloading&) const = default;
};
struct Launching {
  bool operator==(const Launching&) const = default;
};
struct Failed {
  std::string message;  // the complete line shown to the user
  bool operator==(const Failed&) const = default;
};

using UpdateStatus = std::variant<Checking, Downloading, Launching, Failed>;

// The lock and the value it guards, side by side. Reach it only through
// set_status / store_status / snapshot, which hold the lock for one copy.
class StatusRecord {
 public:
  explicit StatusRecord(UpdateStatus initial) : value_(std::move(initial)) {}

 private:
  friend void store_status(const std::shared_ptr<StatusRecord>&, UpdateStatus);
  friend UpdateStatus snapshot(const std::shared_ptr<StatusRecord>&);

  // Swaps `value` in under the lock; `value` then holds the old value.
  void exchange(UpdateStatus& value) LV_EXCLUDES(mutex_);
  [[nodiscard]] UpdateStatus copy() LV_EXCLUDES(mutex_);

  Mutex mutex_;
  UpdateStatus value_ LV_GUARDED_BY(mutex_);
};

// Shared, reference-counted handle to the process's one status record.
using StatusHandle = std::shared_ptr<StatusRecord>;

[[nodiscard]] StatusHandle make_status_handle(UpdateStatus initial = Checking{});

// How another thread asks the window for one more frame. Thread-safe by
// contract; the window plugs in its own (coalescing) implementation and tests
// plug in counters. An empty handle requests nothing.
class RepaintHandle {
 public:
  RepaintHandle() = default;
  explicit RepaintHandle(std::function<void()> request) : request_(std::move(request)) {}
  void request_repaint() const {
    if (request_) {
      request_();
    }
  }

 private:
  std::function<void()> request_;
};

// Replaces the value under the lock, then (outside the lock) requests one
// repaint. Every write of the worker goes through here.
void set_status(const StatusHandle& status, const RepaintHandle& repaint, UpdateStatus value);

// Replaces the value under the lock without a repaint request (the window's
// own "Retry": the toolkit draws the next frame after input anyway).
void store_status(const StatusHandle& status, UpdateStatus value);

// A by-value copy taken under the lock; the lock is never held while drawing.
[[nodiscard]] UpdateStatus snapshot(const StatusHandle& status);

}  // namespace lv
