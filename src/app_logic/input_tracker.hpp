#pragma once

#include <array>
#include <cstddef>
#include <utility>

namespace lv {

// The keys the window reacts to.
enum class Key : std::size_t { TAB, ENTER, KEYPAD_ENTER, SPACE, UP, DOWN, LEFT, RIGHT, COUNT };

// What came in between two frames, as a frame reads it. A key counts as
// pressed when it went down since the last frame, however soon it went up
// again: the toolkit reads whether a key is down once per frame, so a quick
// tap (or xdotool's 6 ms one) between two frames would otherwise never be
// seen.
struct FrameKeys {
  std::array<bool, static_cast<std::size_t>(Key::COUNT)> pressed{};
  bool pointer_moved = false;

  [[nodiscard]] bool down(Key key) const { return pressed[static_cast<std::size_t>(key)]; }
};

// The window's input as the loop needs it between frames, apart from the
// toolkit: whether anything came in, whether the window's contents were
// lost, and the keys and pointer moves for the next frame.
class InputTracker {
 public:
  // Pointer, key, text, focus: anything the toolkit reacts to.
  void input() { input_seen_ = true; }
  // The window's contents were lost (exposed after being covered, resized,
  // rescaled) and must be drawn again whatever the application says.
  void contents_lost() { redraw_ = true; }
  void key_pressed(Key key) { keys_.pressed[static_cast<std::size_t>(key)] = true; }
  void pointer_moved() { keys_.pointer_moved = true; }

  // Read and cleared when a look begins.
  bool take_input() { return std::exchange(input_seen_, false); }
  bool take_redraw() { return std::exchange(redraw_, false); }
  // Read and cleared when a frame is drawn: what it reacts to.
  FrameKeys take_keys() { return std::exchange(keys_, FrameKeys{}); }

 private:
  bool input_seen_ = false;
  bool redraw_ = false;
  FrameKeys keys_;
};

}  // namespace lv
