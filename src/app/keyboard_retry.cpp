#include "app/keyboard_retry.hpp"

namespace lv {

bool KeyboardRetry::frame(const FrameKeys& keys) {
  if (keys.down(Key::Tab) || keys.down(Key::Up) || keys.down(Key::Down) || keys.down(Key::Left) ||
      keys.down(Key::Right)) {
    focused_ = true;
  } else if (keys.pointer_moved) {
    focused_ = false;  // the pointer takes over, as in the toolkit's own navigation
  }
  return keys.down(Key::Enter) || keys.down(Key::KeypadEnter) || keys.down(Key::Space);
}

}  // namespace lv
