#include "app_logic/frame_pacer.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace lv {
namespace {

// One look of the loop: at `now`, with the window `visible`; draws when the
// pacer says so (the frame animating or capped as given). Returns whether it
// drew, and counts the times the application was asked.
struct Loop {
  FramePacer pacer;
  int asked = 0;

  bool look(double now, bool visible, bool input, bool redraw, bool differs, bool animating = false,
            double max_rate = 0.0) {
    pacer.look(now, visible);
    const bool draw = pacer.should_draw(input, redraw, [&] {
      ++asked;
      return differs;
    });
    if (draw) {
      pacer.frame_drawn(animating, max_rate);
    }
    return draw;
  }
};

TEST(FramePacer, DrawsWhatChangedAndWhatInputOwesNothingElse) {
  Loop loop;
  // The first look draws at once, without asking.
  EXPECT_EQ(loop.pacer.wait_timeout(0.0), 0.0);
  EXPECT_EQ(loop.pacer.coalesce_delay(0.0), 0.0);
  EXPECT_TRUE(loop.look(0.0, true, false, false, false));
  EXPECT_EQ(loop.asked, 0);
  // It is followed by one more frame, if that one would differ.
  EXPECT_EQ(loop.pacer.wait_timeout(0.0), ANIMATION_FRAME_SECONDS);
  EXPECT_FALSE(loop.look(0.02, true, false, false, false));
  EXPECT_EQ(loop.asked, 1);
  // Nothing owed, nothing animating: wait for an event, however long.
  EXPECT_EQ(loop.pacer.wait_timeout(0.02), std::nullopt);

  // A repaint request whose picture is the same draws nothing.
  EXPECT_FALSE(loop.look(1.0, true, false, false, false));
  // One that changes the picture draws, and offers one follow-up.
  EXPECT_TRUE(loop.look(2.0, true, false, false, true));
  EXPECT_EQ(loop.pacer.wait_timeout(2.0), ANIMATION_FRAME_SECONDS);
  EXPECT_TRUE(loop.look(2.02, true, false, false, true));
  // The follow-up drew: the next woken frame starts over with a new offer.
  EXPECT_TRUE(loop.look(3.0, true, false, false, true));
  EXPECT_FALSE(loop.look(3.02, true, false, false, false));

  // Input draws its frame and two after it whatever the picture says.
  const int asked = loop.asked;
  EXPECT_TRUE(loop.look(4.0, true, true, false, false));
  EXPECT_TRUE(loop.look(4.02, true, false, false, false));
  EXPECT_TRUE(loop.look(4.04, true, false, false, false));
  EXPECT_EQ(loop.asked, asked);
  EXPECT_FALSE(loop.look(4.06, true, false, false, false));

  // Lost contents are drawn again, and so is a change of visibility.
  EXPECT_TRUE(loop.look(5.0, true, false, true, false));
  EXPECT_FALSE(loop.look(5.02, true, false, false, false));
  EXPECT_TRUE(loop.look(6.0, false, false, false, false));
  EXPECT_TRUE(loop.look(7.0, true, false, false, false));
}

TEST(FramePacer, AnimatesOnlyOnScreenAndKeepsTheFrameRateCap) {
  Loop loop;
  EXPECT_TRUE(loop.look(0.0, true, false, false, false, true));
  EXPECT_FALSE(loop.look(0.02, true, false, false, false, true));
  // Animating on screen: the next look comes by itself, a frame later.
  EXPECT_EQ(loop.pacer.wait_timeout(0.02), ANIMATION_FRAME_SECONDS);
  // Off screen an animation wakes nothing.
  EXPECT_TRUE(loop.look(1.0, false, false, false, true, true));
  EXPECT_FALSE(loop.look(1.02, false, false, false, false, true));
  EXPECT_EQ(loop.pacer.wait_timeout(1.02), std::nullopt);

  // Frames stay the cap apart: the loop's own, or a frame's lower one.
  EXPECT_NEAR(loop.pacer.coalesce_delay(1.02 + 0.005), MIN_FRAME_SECONDS - 0.005, 1e-9);
  EXPECT_NEAR(loop.pacer.coalesce_delay(1.02 + MIN_FRAME_SECONDS), 0.0, 1e-9);
  EXPECT_TRUE(loop.look(2.0, true, false, false, true, false, 30.0));
  EXPECT_NEAR(loop.pacer.coalesce_delay(2.01), 1.0 / 30.0 - 0.01, 1e-9);
  EXPECT_TRUE(loop.look(3.0, true, false, false, true, false, 120.0));
  EXPECT_DOUBLE_EQ(loop.pacer.coalesce_delay(3.0), MIN_FRAME_SECONDS);
}

TEST(FramePacer, AsksForTheMapAgainUntilTheWindowIsOnScreen) {
  struct Case {
    const char* name;
    bool repeat;
  };
  for (const Case c : {Case{"X11: a request may be lost", true}, Case{"elsewhere: asked once", false}}) {
    SCOPED_TRACE(c.name);
    Loop loop;
    loop.pacer.map_requested(0.0, c.repeat);
    EXPECT_TRUE(loop.look(0.0, false, false, false, false));
    EXPECT_FALSE(loop.look(0.02, false, false, false, false));
    if (c.repeat) {
      EXPECT_NEAR(*loop.pacer.wait_timeout(0.3), MAP_REQUEST_SECONDS - 0.3, 1e-9);
    } else {
      EXPECT_EQ(loop.pacer.wait_timeout(0.3), std::nullopt);
    }
    EXPECT_FALSE(loop.pacer.look(0.5, false).map_again);
    EXPECT_EQ(loop.pacer.look(1.0, false).map_again, c.repeat);
    EXPECT_FALSE(loop.pacer.look(1.5, false).map_again);
    EXPECT_EQ(loop.pacer.look(2.0, false).map_again, c.repeat);
    // On screen: focused once, and no more map requests.
    EXPECT_TRUE(loop.pacer.look(2.5, true).first_shown);
    EXPECT_FALSE(loop.pacer.look(3.0, true).first_shown);
    EXPECT_FALSE(loop.pacer.look(4.0, false).map_again);
    EXPECT_EQ(loop.pacer.wait_timeout(4.0), std::nullopt);
  }
}

}  // namespace
}  // namespace lv
