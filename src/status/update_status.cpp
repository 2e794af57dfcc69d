#include "status/update_status.hpp"

#include <utility>

namespace lv {

StatusHandle make_status_handle(UpdateStatus initial) {
  return std::make_shared<StatusRecord>(std::move(initial));
}

void store_status(const StatusHandle& status, UpdateStatus value) {
  {
    const std::lock_guard lock(status->mutex_);
    std::swap(status->value_, value);
  }
  // `value` now holds the old value; its message is released here, outside
  // the lock, so the lock is held for a swap only.
}

UpdateStatus snapshot(const StatusHandle& status) {
  const std::lock_guard lock(status->mutex_);
  return status->value_;
}

void set_status(const StatusHandle& status, const RepaintHandle& repaint, UpdateStatus value) {
  store_status(status, std::move(value));
  repaint.request_repaint();
}

}  // namespace lv
