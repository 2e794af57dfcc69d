#pragma once

#include "app_logic/input_tracker.hpp"

namespace lv {

// "Retry" by keyboard. The toolkit's own keyboard navigation moves with Tab
// only between text fields and presses a focused button with Space alone,
// so on its own Tab would never reach the button and Enter never press it.
// The button is the window's only control: Tab or an arrow key gives it the
// keyboard focus (shown with a focus frame, and the pointer's hover look off
// until the pointer moves), and Enter, keypad Enter or Space press it,
// focused or not.
class KeyboardRetry {
 public:
  // One frame of the failure view with `keys`: whether they press Retry.
  bool frame(const FrameKeys& keys);
  // Whether the button shows the keyboard focus.
  [[nodiscard]] bool focused() const { return focused_; }
  // The failure view is gone: the next one starts without focus.
  void reset() { focused_ = false; }

 private:
  bool focused_ = false;
};

}  // namespace lv
