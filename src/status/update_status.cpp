#include "status/update_status.hpp"

#include <utility>

namespace lv {

StatusHandle make_status_handle(UpdateStatus initial) {
  return std::make_shared<StatusRecord>(std::move(initial));
}

void StatusRecord::exchange(UpdateStatus& value) {
  const MutexLock lock(mutex_);
  std::swap(value_, value);
}

UpdateStatus StatusRecord::copy() {
  const MutexLock lock(mutex_);
  return value_;
}

void store_status(const StatusHandle& status, UpdateStatus value) {
  status->exchange(value);
  // `value` now holds the old value; its message is released here, outside
  // the lock, so the lock is held for a swap only.
}

UpdateStatus snapshot(const StatusHandle& status) {
  return status->copy();
}

void set_status(const StatusHandle& status, const RepaintHandle& repaint, UpdateStatus value) {
  store_status(status, std::move(value));
  repaint.request_repaint();
}

}  // namespace lv
