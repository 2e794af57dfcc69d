#include "app_logic/repaint_waker.hpp"

namespace lv {

void RepaintWaker::request() {
  if (pending_.exchange(true, std::memory_order_acq_rel)) {
    return;  // a wake-up is on its way and the frame it causes reads the newest status
  }
  const MutexLock lock(wake_mutex_);
  if (open_) {
    wake_();
  }
}

void RepaintWaker::attach(std::function<void()> wake) {
  const MutexLock lock(wake_mutex_);
  wake_ = std::move(wake);
  open_ = true;
}

void RepaintWaker::close() {
  const MutexLock lock(wake_mutex_);
  open_ = false;
}

RepaintHandle make_repaint_handle(const std::shared_ptr<RepaintWaker>& waker) {
  return RepaintHandle([waker] { waker->request(); });
}

}  // namespace lv
