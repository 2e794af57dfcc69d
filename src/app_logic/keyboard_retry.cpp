#include "app_logic/keyboard_retry.hpp"

namespace lv {

bool KeyboardRetry::frame(const FrameKeys& keys) {
  if (keys.down(Key::TAB) || keys.down(Key::UP) || keys.down(Key::DOWN) || keys.down(Key::LEFT) ||
      keys.down(Key::RIGHT)) {
    focused_ = true;
  } else if (keys.pointer_moved) {
    focused_ = false;  // the pointer takes over, as in the toolkit's own navigation
  }
  return keys.down(Key::ENTER) || keys.down(Key::KEYPAD_ENTER) || keys.down(Key::SPACE);
}

}  // namespace lv
