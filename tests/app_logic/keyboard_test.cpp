/*
 * Tests two input helpers. InputTracker collects what arrives between frames: each take_ call
 * reports a flag once and then clears it, and take_keys hands over the keys pressed and pointer
 * movement, then starts empty. KeyboardRetry is fed one FrameKeys per frame and reports whether
 * that frame presses the button and whether keyboard focus is held.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_logic/input_tracker.hpp"
#include "app_logic/keyboard_retry.hpp"

namespace lv {
namespace {

TEST(InputTracker, WhatCameInIsTakenOnceAndAQuickTapStillCounts) {
  InputTracker t;
  EXPECT_FALSE(t.take_input());
  EXPECT_FALSE(t.take_redraw());
  t.input();
  t.contents_lost();
  // Pressed (and let go) between two frames: the next frame sees it once.
  t.key_pressed(Key::SPACE);
  t.pointer_moved();
  EXPECT_TRUE(t.take_input());
  EXPECT_FALSE(t.take_input());
  EXPECT_TRUE(t.take_redraw());
  EXPECT_FALSE(t.take_redraw());
  const FrameKeys keys = t.take_keys();
  EXPECT_TRUE(keys.down(Key::SPACE));
  EXPECT_FALSE(keys.down(Key::ENTER));
  EXPECT_TRUE(keys.pointer_moved);
  const FrameKeys next = t.take_keys();
  EXPECT_FALSE(next.down(Key::SPACE));
  EXPECT_FALSE(next.pointer_moved);
}

// Builds a frame's keys by setting the entries of `pressed` indexed by each key's enum value.
FrameKeys keys(std::vector<Key> down, bool pointer_moved = false) {
  FrameKeys k;
  for (const Key key : down) {
    k.pressed[static_cast<std::size_t>(key)] = true;
  }
  k.pointer_moved = pointer_moved;
  return k;
}

TEST(KeyboardRetry, TabFocusesEnterOrSpacePressesThePointerTakesOver) {
  struct Step {
    const char* name;
    FrameKeys keys;
    bool pressed;
    bool focused;
  };
  const std::vector<Step> steps = {
      {"nothing", keys({}), false, false},
      {"Enter without focus", keys({Key::ENTER}), true, false},
      {"Space without focus", keys({Key::SPACE}), true, false},
      {"keypad Enter", keys({Key::KEYPAD_ENTER}), true, false},
      {"Tab", keys({Key::TAB}), false, true},
      {"a frame later", keys({}), false, true},
      {"Enter, focused", keys({Key::ENTER}), true, true},
      {"the pointer moves", keys({}, true), false, false},
      {"an arrow key", keys({Key::DOWN}), false, true},
      {"Tab with the pointer moving", keys({Key::TAB}, true), false, true},
      {"Tab and Enter in one frame", keys({Key::TAB, Key::ENTER}), true, true},
  };
  // One object runs through all steps in order, so each expected focus depends on the steps before
  // it. For example, after the pointer clears focus, an arrow key restores it.
  KeyboardRetry retry;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(retry.frame(s.keys), s.pressed);
    EXPECT_EQ(retry.focused(), s.focused);
  }
  // The last step left focus held, so this checks that reset clears it.
  retry.reset();
  EXPECT_FALSE(retry.focused());
}

}  // namespace
}  // namespace lv
