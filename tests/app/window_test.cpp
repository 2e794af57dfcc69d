// The real window on each kind of display, one suite run once per kind:
// under Xvfb + openbox and as a native Wayland client of a headless sway,
// driven by window_harness with a scripted fake worker. Geometry is checked
// in pixels against the layout in points (scale 1 unless said otherwise),
// measured in the client area as the display server shows it. A case that
// only one kind can check says so where it skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/palette.hpp"
#include "app_logic/window_reveal.hpp"
#include "support/checks.hpp"
#include "support/display_session.hpp"
#include "support/harness_fixture.hpp"
#include "support/wayland_session.hpp"
#include "support/x_session.hpp"

namespace lv::test {
namespace {

using namespace std::chrono_literals;

// Rows (within [y0, y1)) that hold at least one pixel near `colour`, grouped
// into bands of consecutive rows: one band per line of text.
int count_text_bands(const Image& image, Rgb colour, int x0, int x1, int y0, int y1) {
  int bands = 0;
  bool inside = false;
  for (int y = y0; y < y1; ++y) {
    const bool hit = find_text(image, colour, x0, y, x1, y + 1).has_value();
    if (hit && !inside) {
      ++bands;
    }
    inside = hit;
  }
  return bands;
}

// The half-full bar (track 40..360 x 184..194 points, fill to 200) at scale `s`.
bool shows_half_bar(const Image& i, int s) {
  return i.width == 400 * s && near(i.at(45 * s, 189 * s), COLOR_ACCENT) &&
         near(i.at(198 * s, 189 * s), COLOR_ACCENT) && near(i.at(202 * s, 189 * s), COLOR_TRACK) &&
         near(i.at(355 * s, 189 * s), COLOR_TRACK);
}

// Of the heading's pixels in the text colour, the share drawn at full
// coverage. Glyphs rasterised for the output's scale have a one-pixel
// antialiased edge; glyphs made for half the pixels and stretched have a
// blurred edge twice as wide around a smaller solid core (measured: about
// 0.7 crisp, 0.5 stretched).
double solid_share_of_heading(const Image& img) {
  int solid = 0;
  int edge = 0;
  for (int y = 0; y < img.height / 2; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const Rgb p = img.at(x, y);
      if (near(p, COLOR_TEXT, 3)) {
        ++solid;
      } else if (text_like(p, COLOR_TEXT, COLOR_BACKGROUND, 0.1F, 4)) {
        ++edge;
      }
    }
  }
  return solid + edge == 0 ? 0.0 : static_cast<double>(solid) / (solid + edge);
}

// The bar's 320 x 10 rectangle at (40, 184) points, filled up to `fill_end`
// points: checked along its middle row and just outside each edge.
void expect_bar(const Image& img, int s, int fill_end) {
  const int mid = 189 * s;
  for (int x = 41 * s; x < 359 * s; ++x) {
    if (x >= fill_end * s - 2 * s && x <= fill_end * s + s) {
      continue;  // the fill's rounded end is antialiased
    }
    const Rgb expected = x < fill_end * s ? COLOR_ACCENT : COLOR_TRACK;
    ASSERT_TRUE(near(img.at(x, mid), expected)) << "x=" << x;
  }
  for (const int x : {50 * s, 200 * s, 350 * s}) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(near(img.at(x, 183 * s - 1), COLOR_BACKGROUND)) << "above";
    EXPECT_FALSE(near(img.at(x, 184 * s + 1), COLOR_BACKGROUND)) << "top row";
    EXPECT_FALSE(near(img.at(x, 194 * s - 2), COLOR_BACKGROUND)) << "bottom row";
    EXPECT_TRUE(near(img.at(x, 194 * s + 1), COLOR_BACKGROUND)) << "below";
  }
  EXPECT_TRUE(near(img.at(40 * s - 2, mid), COLOR_BACKGROUND)) << "left of the bar";
  EXPECT_TRUE(near(img.at(360 * s + 1, mid), COLOR_BACKGROUND)) << "right of the bar";
}

class WindowTest : public HarnessFixture, public ::testing::WithParamInterface<DisplayKind> {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> reason = DisplaySession::unavailable(GetParam())) {
      GTEST_SKIP() << "no " << display_kind_name(GetParam()) << " session here: " << *reason;
    }
  }

  [[nodiscard]] bool on_x11() const { return GetParam() == DisplayKind::x11; }

  void start_display(int scale = 1) {
    std::string log;
    session_ = DisplaySession::start(GetParam(), scale, &log);
    ASSERT_NE(session_, nullptr) << "cannot start the " << display_kind_name(GetParam()) << " session:\n"
                                 << log;
    if (auto* wayland = dynamic_cast<WaylandSession*>(session_.get())) {
      ASSERT_TRUE(wayland->park_pointer());
    }
  }

  // The X session's own tools (size hints, xdotool), for the cases only X
  // can check; only called on X.
  XSession& x11() { return dynamic_cast<XSession&>(*session_); }
  WaylandSession& wayland() { return dynamic_cast<WaylandSession&>(*session_); }

  // Starts the harness with `script`; "{dir}" in it becomes the test's directory.
  void launch(std::string script, EnvChanges env = {}) {
    if (session_) {
      env.merge(session_->client_env());
    }
    start_harness(std::move(script), std::move(env));
  }

  void find_window() {
    const std::optional<DisplayWindow> w = session_->wait_for_window("Lumenvale", LONG_WAIT);
    ASSERT_TRUE(w.has_value()) << "no window titled Lumenvale; harness said:\n" << harness_errors();
    window_ = *w;
  }

  // Waits for a capture that satisfies `ready`; saves it for people to look at.
  template <class Pred>
  Image shot(const std::string& name, Pred ready) {
    const std::string prefix = on_x11() ? "" : "wayland-";
    return checked_capture(prefix + name, session_->wait_for_image(window_, ready, LONG_WAIT), ready);
  }

  std::unique_ptr<DisplaySession> session_;
  DisplayWindow window_;
};

// The window goes on screen only with something to see: a start that hands
// over never maps it; a check maps it once it has lasted the delay (never
// sooner), a download or a failure at once.
TEST_P(WindowTest, StaysOffScreenUntilThereIsSomethingToSee) {
  struct Case {
    const char* name;
    const char* script;
    bool mapped;
    std::chrono::milliseconds not_before;
  };
  const Case cases[] = {
      {"launching at once", "1 launching\n", false, 0ms},
      {"a check that lasts", "1 checking\n1 hold\n", true, SHOW_WINDOW_DELAY},
      {"a download at once", "1 downloading 0.25 1024 4096\n1 hold\n", true, 0ms},
      {"a failure at once", "1 failed Cannot reach update server: refused\n", true, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_display();
    ASSERT_TRUE(session_->watch_maps());
    const auto launched = std::chrono::steady_clock::now();
    launch(c.script);
    if (c.mapped) {
      const auto deadline = launched + LONG_WAIT;
      while (session_->maps_seen() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_GT(session_->maps_seen(), 0);
      EXPECT_GE(std::chrono::steady_clock::now() - launched, c.not_before);
    } else {
      // Well past the delay and the toolkit's start: still nothing mapped.
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(session_->maps_seen(), 0);
    }
    EXPECT_TRUE(harness_.running()) << harness_errors();
    harness_.kill_and_reap();
    session_.reset();
  }
}

TEST_P(WindowTest, ShowsEveryVariantInItsColoursAndPlaces) {
  start_display();
  launch(
      "1 wait {dir}/go1\n"
      "1 downloading 0 0 12582912\n"
      "1 wait {dir}/go2\n"
      "1 downloading 0.5 6291456 12582912\n"
      "1 wait {dir}/go3\n"
      "1 downloading 1 12582912 12582912\n"
      "1 wait {dir}/go4\n"
      "1 downloading nan 5 0\n"
      "1 wait {dir}/go5\n"
      "1 downloading 1.5 1572864 1048576\n"
      "1 wait {dir}/go6\n"
      "1 launching\n"
      "1 wait {dir}/go7\n"
      "1 failed Download failed: Failed to move old launcher aside (is it still running?) while replacing "
      "/home/someone/.local/share/lumenvale/lv-launcher with the file just downloaded and verified\n");
  find_window();

  // Checking: dim label, white spinner that moves, heading, footer.
  const Image checking = shot("checking", [](const Image& i) { return shows_busy(i, COLOR_TEXT_DIM, 1); });
  expect_frame_around_content(checking, 1);
  const auto label = find_text(checking, COLOR_TEXT_DIM, 0, 140, 400, 176);
  ASSERT_TRUE(label.has_value());
  EXPECT_GE(label->top, 154);
  EXPECT_LE(label->bottom, 168);
  EXPECT_NEAR((label->left + label->right) / 2.0, 200.0, 2.0);
  const auto spinner = find_text(checking, SPINNER_WHITE, 0, 170, 400, 240);
  ASSERT_TRUE(spinner.has_value());
  EXPECT_GE(spinner->top, 180);
  EXPECT_LE(spinner->bottom, 198);
  EXPECT_NEAR((spinner->left + spinner->right) / 2.0, 200.0, 4.0);
  // The spinner animates while nothing else happens.
  shot("checking-later", [&](const Image& i) { return i.pixels != checking.pixels; });
  go(1);

  struct BarCase {
    const char* name;
    int step;
    int fill_end;  // first track pixel column (exclusive end of the fill)
  };
  // Track 40..360 x 184..194; at 0.5 the fill ends at 200, the middle.
  const BarCase BARS[] = {{"downloading-0", 1, 40},
                          {"downloading-half", 2, 200},
                          {"downloading-full", 3, 360},
                          {"downloading-nan", 4, 40},
                          {"downloading-over", 5, 360}};
  for (const BarCase& c : BARS) {
    SCOPED_TRACE(c.name);
    const Image img = shot(c.name, [&](const Image& i) {
      return has_text(i, COLOR_TEXT, 20, 150, 380, 170) &&
             near(i.at(45, 189), c.fill_end == 40 ? COLOR_TRACK : COLOR_ACCENT) &&
             near(i.at(355, 189), c.fill_end == 360 ? COLOR_ACCENT : COLOR_TRACK);
    });
    expect_frame_around_content(img, 1);
    expect_bar(img, 1, c.fill_end);
    if (c.fill_end == 200) {
      EXPECT_TRUE(shows_half_bar(img, 1));
      EXPECT_TRUE(has_text(img, COLOR_TEXT, 20, 150, 380, 170)) << "no \"Updating launcher...\"";
      EXPECT_TRUE(near(img.at(200, 182), COLOR_BACKGROUND)) << "above the bar";
      EXPECT_TRUE(near(img.at(200, 196), COLOR_BACKGROUND)) << "below the bar";
    }
    // The byte counts line under the bar, centred, in the dim colour.
    const auto bytes = find_text(img, COLOR_TEXT_DIM, 0, 195, 400, 240);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_GE(bytes->top, 206);
    EXPECT_LE(bytes->bottom, 218);
    EXPECT_NEAR((bytes->left + bytes->right) / 2.0, 200.0, 3.0);
    go(c.step + 1);
  }

  const Image launching = shot("launching", [](const Image& i) {
    return shows_busy(i, COLOR_TEXT, 1) && !has(i, COLOR_ACCENT, 0, 0, 400, 280);
  });
  expect_frame_around_content(launching, 1);
  go(7);

  // Failed with a long message: red title, the message on several centred
  // lines, the blue button with its white label above the footer.
  const Image failed = shot("failed-long-message", [](const Image& i) {
    return has_text(i, COLOR_ERROR, 0, 0, 400, 280) && has(i, COLOR_ACCENT, 0, 0, 400, 280, 100);
  });
  EXPECT_TRUE(near(failed.at(2, 2), COLOR_BACKGROUND));
  const std::optional<FailureView> view = expect_failure_view(failed);
  ASSERT_TRUE(view.has_value());
  const PixelBox& title = view->title;
  const PixelBox& button = view->button;
  const PixelBox& retry_label = view->label;
  EXPECT_LE(view->footer.bottom, 268);
  EXPECT_GE(view->footer.bottom, 264);
  // The white label inside the button.
  EXPECT_GT(retry_label.count, 20);
  EXPECT_NEAR((retry_label.left + retry_label.right) / 2.0, (button.left + button.right) / 2.0, 2.0);
  EXPECT_NEAR((retry_label.top + retry_label.bottom) / 2.0, (button.top + button.bottom) / 2.0, 3.0);
  // The message: several lines between the title and the button.
  EXPECT_TRUE(has_text(failed, COLOR_TEXT_DIM, 20, title.bottom, 380, button.top)) << "no message";
  EXPECT_GE(count_text_bands(failed, COLOR_TEXT_DIM, 20, 380, title.bottom, button.top), 3);
  EXPECT_EQ(worker_starts(), std::vector<std::string>{"start 1"});
}

TEST_P(WindowTest, TinyProgressStaysInsideTheTrack) {
  start_display();
  launch(
      "1 downloading 0 0 12582912\n"
      "1 wait {dir}/go1\n"
      "1 downloading 0.003125 39322 12582912\n"
      "1 wait {dir}/go2\n"
      "1 downloading 0.0078125 98304 12582912\n"
      "1 wait {dir}/go3\n"
      "1 downloading 0.009375 117965 12582912\n"
      "1 wait {dir}/go4\n"
      "1 downloading 0.025 314573 12582912\n"
      "1 hold\n");
  find_window();
  // The left end of the bar and what lies around it.
  constexpr int X0 = 30;
  constexpr int X1 = 80;
  constexpr int Y0 = 178;
  constexpr int Y1 = 200;
  const Image track = shot("tiny-progress-track", [](const Image& i) {
    return near(i.at(200, 189), COLOR_TRACK) && has_text(i, COLOR_TEXT_DIM, 0, 195, 400, 240);
  });
  const auto changed = [&](const Image& i, int x, int y) { return !near(i.at(x, y), track.at(x, y)); };

  struct Case {
    const char* name;
    float width;  // of the fill, in pixels
  };
  const Case CASES[] = {
      {"1 of 320", 1.0F}, {"96 KB of 12.0 MB", 2.5F}, {"3 of 320", 3.0F}, {"8 of 320", 8.0F}};
  int step = 1;
  Image previous = track;
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    go(step++);
    // The next fraction's frame: the bar's end differs from the last one's.
    const Image img = shot(std::string("tiny-progress-") + c.name, [&](const Image& i) {
      for (int y = Y0; y < Y1; ++y) {
        for (int x = X0; x < X1; ++x) {
          if (!near(i.at(x, y), previous.at(x, y))) {
            return true;
          }
        }
      }
      return false;
    });
    previous = img;
    int accent_pixels = 0;
    for (int y = Y0; y < Y1; ++y) {
      for (int x = X0; x < X1; ++x) {
        if (!changed(img, x, y)) {
          continue;
        }
        // Only where the track is: nothing left of it, over its rounded
        // corners or past the fill's end.
        EXPECT_FALSE(near(track.at(x, y), COLOR_BACKGROUND)) << "outside the track at " << x << "," << y;
        EXPECT_LT(x, 40 + static_cast<int>(std::ceil(c.width))) << "past the fill's end at " << x << "," << y;
        if (img.at(x, y).b >= COLOR_TRACK.b + 60 && img.at(x, y).r < 60) {
          ++accent_pixels;  // visibly blue
        }
      }
    }
    EXPECT_GE(accent_pixels, 1) << "the fill does not show";
  }
}

TEST_P(WindowTest, VeryLongFailureScrollsAndKeepsRetryAndFooterVisible) {
  start_display();
  std::string message = "Download failed:";
  for (int i = 0; i < 60; ++i) {
    message += " /home/someone/.local/share/lumenvale/lv-launcher.tmp";
  }
  launch("1 failed " + message + "\n");
  find_window();
  // The toolkit's scroll bar (its default grab colour) beside the message.
  constexpr Rgb SCROLL_GRAB{79, 79, 79};
  const Image img = shot("failed-very-long-message", [&](const Image& i) {
    return has(i, COLOR_ACCENT, 0, 0, i.width, i.height, 100) &&
           has_text(i, COLOR_ERROR, 0, 0, i.width, i.height) && has(i, SCROLL_GRAB, 360, 90, 380, 210, 20);
  });
  const auto heading = find_text(img, COLOR_TEXT, 0, 0, 400, 280);
  const auto title = find_text(img, COLOR_ERROR, 0, 0, 400, 280);
  const auto button = find_colour(img, COLOR_ACCENT, 0, 0, 400, 280);
  const auto footer = find_text(img, COLOR_FOOTER, 0, 240, 400, 280);
  ASSERT_TRUE(heading && title && button && footer);
  EXPECT_GE(heading->top, 12);  // the heading moved up, but stays whole
  EXPECT_NEAR(button->right - button->left, 100, 1);
  EXPECT_NEAR(button->bottom - button->top, 36, 1);
  EXPECT_LE(button->bottom, footer->top);
  EXPECT_LE(footer->bottom, 268);
  EXPECT_GE(footer->bottom, 264);
  // The visible part of the message fills the space between title and button.
  EXPECT_GE(count_text_bands(img, COLOR_TEXT_DIM, 20, 380, title->bottom, button->top), 6);

  // The wheel scrolls the message; "Download failed:" leaves the first line.
  ASSERT_TRUE(session_->scroll_down(window_, 200, 150, 3));
  const int first_line_top = title->bottom + 4;
  shot("failed-very-long-message-scrolled", [&](const Image& i) {
    for (int y = first_line_top; y < first_line_top + 12; ++y) {
      for (int x = 20; x < 360; ++x) {
        if (i.at(x, y) != img.at(x, y)) {
          return true;
        }
      }
    }
    return false;
  });
}

// A server decides part of some messages: a made-up digest of a million
// characters ends in "Hash mismatch: expected ...". The window shows it at
// once and stays responsive (the bounds only tell a hang from a slow run).
TEST_P(WindowTest, MillionCharacterFailureKeepsTheWindowResponsive) {
  constexpr auto PROMPT = 10s;
  start_display();
  const std::string message = "Download failed: Hash mismatch: expected " + std::string(1'000'000, 'f');
  launch("1 failed " + message + "\n2 failed " + message + "\n3 hold\n");
  find_window();
  // The red title is on the Failed screen only (the button may have its
  // hover colour, with the pointer resting on it).
  const auto failed_screen = [](const Image& i) { return has_text(i, COLOR_ERROR, 0, 0, i.width, i.height); };
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::steady_clock::now() - t;
  };

  auto start = std::chrono::steady_clock::now();
  const Image failed = shot("million-character-failure", failed_screen);
  EXPECT_LT(since(start), PROMPT);
  // Cut to a readable length, it scrolls beside the button like any long message.
  EXPECT_GE(count_text_bands(failed, COLOR_TEXT_DIM, 20, 380, 90, 210), 6);
  const auto button = find_colour(failed, COLOR_ACCENT, 0, 0, failed.width, failed.height);
  ASSERT_TRUE(button.has_value());
  EXPECT_GE(button->count, 100);

  // Retry acts at once, and the next worker's identical failure shows again.
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      session_->click(window_, (button->left + button->right) / 2, (button->top + button->bottom) / 2));
  while (worker_starts().size() < 2 && since(start) < PROMPT) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(worker_starts().size(), 2U);
  shot("million-character-failure-again", failed_screen);
  EXPECT_LT(since(start), PROMPT);

  // So does closing the window.
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(session_->request_close(window_));
  EXPECT_EQ(exit_status(PROMPT), 0);
  EXPECT_LT(since(start), PROMPT);
}

TEST_P(WindowTest, RetryClickStartsExactlyOneNewWorker) {
  start_display();
  launch(
      "1 failed Cannot reach update server: connection refused\n"
      "2 hold\n");
  find_window();
  const Image failed =
      shot("retry-before", [](const Image& i) { return has(i, COLOR_ACCENT, 0, 0, i.width, i.height, 100); });
  const auto button = find_colour(failed, COLOR_ACCENT, 0, 0, failed.width, failed.height);
  ASSERT_TRUE(button.has_value());
  EXPECT_EQ(worker_starts(), std::vector<std::string>{"start 1"});

  ASSERT_TRUE(
      session_->click(window_, (button->left + button->right) / 2, (button->top + button->bottom) / 2));

  // The next frame shows Checking again, with a spinner that keeps frames coming.
  const Image after = shot("retry-after", [](const Image& i) { return shows_busy(i, COLOR_TEXT_DIM, 1); });
  EXPECT_FALSE(has(after, COLOR_ACCENT, 0, 0, after.width, after.height));
  // Many frames later (the spinner runs) still exactly one new worker.
  shot("retry-later", [&](const Image& i) { return i.pixels != after.pixels; });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(worker_starts(), (std::vector<std::string>{"start 1", "start 2"}));
}

// 400 x 280 points, minimum = maximum: X shows it in the size hints the
// window manager reads; sway floats such a window at its own size instead
// of tiling it over the output. Asked for another size, it keeps its own,
// and the frame drawn afterwards still shows the whole window.
TEST_P(WindowTest, Is400x280PointsAndKeepsItsSize) {
  start_display();
  launch("1 hold\n");
  find_window();
  EXPECT_EQ(window_.title, "Lumenvale");
  EXPECT_EQ(window_.width, 400);
  EXPECT_EQ(window_.height, 280);
  if (on_x11()) {
    const auto x_window = static_cast<unsigned long>(window_.id);
    EXPECT_EQ(x11().window_title(x_window), "Lumenvale");
    EXPECT_EQ(x11().window_size(x_window), (std::pair{400, 280}));
    const WindowSizeHints hints = x11().size_hints(x_window);
    EXPECT_TRUE(hints.has_min);
    EXPECT_TRUE(hints.has_max);
    EXPECT_EQ(hints.min_width, 400);
    EXPECT_EQ(hints.min_height, 280);
    EXPECT_EQ(hints.max_width, 400);
    EXPECT_EQ(hints.max_height, 280);
  } else {
    EXPECT_TRUE(window_.floating);
  }

  ASSERT_TRUE(session_->request_resize(window_, 640, 480));
  std::this_thread::sleep_for(500ms);
  const std::optional<DisplayWindow> after = session_->find(window_.id);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->width, 400);
  EXPECT_EQ(after->height, 280);
  if (on_x11()) {
    EXPECT_EQ(x11().window_size(static_cast<unsigned long>(window_.id)), (std::pair{400, 280}));
  }
  window_ = *after;
  const Image img = shot("not-resized", [](const Image& i) { return shows_busy(i, COLOR_TEXT_DIM, 1); });
  expect_frame_around_content(img, 1);
}

TEST_P(WindowTest, ClosingExitsZeroWhileAWorkerRuns) {
  start_display();
  launch("1 downloading 0.25 1024 4096\n1 hold\n");
  find_window();
  shot("before-close", [](const Image& i) { return has(i, COLOR_ACCENT, 0, 0, i.width, i.height, 50); });
  ASSERT_TRUE(session_->request_close(window_));
  EXPECT_EQ(exit_status(), 0);
  EXPECT_EQ(harness_errors(), "");
}

// Wayland only: a window the compositor does not show (on another
// workspace) gets no frame callbacks; the window still closes at once when
// asked. An X window is drawn whether shown or not.
TEST_P(WindowTest, ClosingAWindowOnAHiddenWorkspaceExitsZero) {
  if (on_x11()) {
    GTEST_SKIP() << "frame callbacks, which a hidden window no longer gets, are Wayland's";
  }
  start_display();
  launch("1 hold\n");
  find_window();
  shot("before-hiding", [](const Image& i) { return shows_busy(i, COLOR_TEXT_DIM, 1); });
  ASSERT_TRUE(wayland().swaymsg(
      {"[con_id=" + std::to_string(window_.id) + "]", "move", "container", "to", "workspace", "9"}));
  // Long enough for many spinner frames to be drawn unseen.
  std::this_thread::sleep_for(1s);
  const std::optional<DisplayWindow> hidden = session_->find(window_.id);
  ASSERT_TRUE(hidden.has_value());
  EXPECT_FALSE(hidden->visible);
  ASSERT_TRUE(session_->request_close(window_));
  EXPECT_EQ(exit_status(10s), 0);
}

// X only: keys are sent with xdotool; the headless compositor has no way to
// type into a client (swaymsg moves and clicks the pointer only).
TEST_P(WindowTest, KeyboardReachesAndPressesRetry) {
  if (!on_x11()) {
    GTEST_SKIP() << "no keyboard input can be sent through the headless Wayland compositor";
  }
  start_display();
  const std::string fails = " failed Cannot reach update server: connection refused\n";
  launch("1" + fails + "2" + fails + "3" + fails + "4" + fails + "5" + fails + "6" + fails + "7 hold\n");
  find_window();
  const std::string window = std::to_string(window_.id);
  // Keys go to the focused window, as a player's do.
  ASSERT_TRUE(x11().xdotool({"windowfocus", "--sync", window}));
  // The toolkit's focus frame, 3 pixels out from a focused button.
  constexpr Rgb FOCUS_FRAME{66, 150, 250};

  const auto failed_screen = [](const Image& i) {
    return has_text(i, COLOR_ERROR, 0, 0, i.width, i.height) && !shows_busy(i, COLOR_TEXT_DIM, 1);
  };
  const Image first = shot("keyboard-failed", failed_screen);
  const auto button = find_colour(first, COLOR_ACCENT, 0, 0, first.width, first.height);
  ASSERT_TRUE(button.has_value());
  const std::string cx = std::to_string((button->left + button->right) / 2);
  const std::string cy = std::to_string((button->top + button->bottom) / 2);
  const auto focus_frame_shows = [&](const Image& i) {
    return has(i, FOCUS_FRAME, button->left - 5, button->top, button->left, button->bottom, 10) &&
           has(i, FOCUS_FRAME, button->right, button->top, button->right + 5, button->bottom, 10);
  };
  EXPECT_FALSE(focus_frame_shows(first)) << "focused before any key";

  // A key tapped as a person taps it, held some 50 ms; and xdotool's own
  // tap, released 6 ms after the press, which falls between two frames (the
  // toolkit reads whether a key is down once per frame, at least 1/60 s
  // apart) and still counts.
  const auto tap = [](const char* key) { return std::vector<std::string>{"key", "--delay", "100", key}; };
  const auto quick_tap = [](const char* key) { return std::vector<std::string>{"key", key}; };
  struct Press {
    const char* name;
    std::vector<std::vector<std::string>> before;  // xdotool commands before the press
    std::vector<std::string> press;
  };
  const Press PRESSES[] = {
      {"Tab, then Enter", {tap("Tab")}, tap("Return")},
      {"Enter alone", {}, tap("Return")},
      {"Space alone, tapped quickly", {}, quick_tap("space")},
      // The pointer's move draws a frame, so the quick tap's press and
      // release both come while the window waits out the gap to the next.
      {"Enter tapped quickly as the pointer moves",
       {},
       {"mousemove", "--window", window, "5", "5", "key", "Return"}},
      {"keypad Enter", {}, tap("KP_Enter")},
      // After Tab the pointer's hover look is off until it moves: a click
      // with the pointer resting on the button still counts.
      {"click after Tab", {{"mousemove", "--window", window, cx, cy}, tap("Tab")}, {"click", "1"}},
  };
  std::size_t starts = 1;
  for (const Press& p : PRESSES) {
    SCOPED_TRACE(p.name);
    shot(std::string("keyboard-before-") + p.name, failed_screen);
    ASSERT_EQ(worker_starts().size(), starts);
    for (const std::vector<std::string>& command : p.before) {
      ASSERT_TRUE(x11().xdotool(command));
    }
    if (!p.before.empty() && p.before.back().front() == "key") {
      // Tab reached the button: the toolkit's focus frame is around it.
      shot(std::string("keyboard-focused-") + p.name, focus_frame_shows);
    }
    ASSERT_TRUE(x11().xdotool(p.press));
    // Exactly one new worker: it fails at once, and the Failed screen is
    // back before the next press.
    ++starts;
    const auto deadline = std::chrono::steady_clock::now() + LONG_WAIT;
    while (worker_starts().size() < starts && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(worker_starts().size(), starts);
  }
  shot("keyboard-after", [](const Image& i) { return shows_busy(i, COLOR_TEXT_DIM, 1); });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(worker_starts().size(), starts);
}

// Without any display (no X display, no Wayland display named): the one
// "Error: " line and status 1, before any worker.
class WindowWithoutDisplay : public HarnessFixture {};

TEST_F(WindowWithoutDisplay, PrintsErrorAndExitsOne) {
  start_harness("1 hold\n", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(exit_status(), 1);
  const std::vector<std::string> err = lines_of(harness_errors());
  ASSERT_EQ(err.size(), 1U);
  EXPECT_EQ(err[0].rfind("Error: ", 0), 0U) << err[0];
  EXPECT_GT(err[0].size(), 7U);
  EXPECT_TRUE(worker_starts().empty());
}

TEST_P(WindowTest, UncreatableInstallDirectoryStopsBeforeAnyWorker) {
  start_display();
  // A regular file where a directory would have to be made.
  ASSERT_OK(write_file(dir_.file("blocker"), "not a directory"));
  launch("1 hold\n", {{"XDG_DATA_HOME", dir_.file("blocker") + "/data"}});
  const std::optional<int> status = exit_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  const std::vector<std::string> err = lines_of(harness_errors());
  ASSERT_EQ(err.size(), 1U);
  // The operating system's error follows the fixed text, as mkdir -p gives it.
  EXPECT_EQ(err[0], "Cannot determine install directory: Not a directory (os error 20)");
  EXPECT_TRUE(worker_starts().empty());
}

// At scale 2 (X: Xft.dpi 192; Wayland: the output's scale) the window is
// 400 x 280 points and draws 800 x 560 pixels, its text rasterised for them.
// X sizes the window in pixels, sway in points.
TEST_P(WindowTest, ScaleTwoDoublesWindowAndDrawsCrisply) {
  start_display(2);
  launch("1 downloading 0.5 1572864 3145728\n1 hold\n");
  find_window();
  if (on_x11()) {
    const auto x_window = static_cast<unsigned long>(window_.id);
    EXPECT_EQ(x11().window_size(x_window), (std::pair{800, 560}));
    const WindowSizeHints hints = x11().size_hints(x_window);
    EXPECT_EQ(hints.min_width, 800);
    EXPECT_EQ(hints.max_width, 800);
    EXPECT_EQ(hints.min_height, 560);
    EXPECT_EQ(hints.max_height, 560);
  } else {
    EXPECT_EQ(window_.width, 400);
    EXPECT_EQ(window_.height, 280);
  }

  const Image img = shot("scale2-downloading-half", [](const Image& i) {
    return shows_half_bar(i, 2) && near(i.at(90, 378), COLOR_ACCENT) && near(i.at(710, 378), COLOR_TRACK) &&
           has_text(i, COLOR_FOOTER, 0, 480, 800, 560);
  });
  ASSERT_EQ(img.width, 800);
  ASSERT_EQ(img.height, 560);
  expect_frame_around_content(img, 2);
  // Track 80..720 x 368..388; the fill ends at 400.
  expect_bar(img, 2, 200);
  EXPECT_TRUE(near(img.at(400, 366), COLOR_BACKGROUND));
  EXPECT_FALSE(near(img.at(400, 369), COLOR_BACKGROUND));
  EXPECT_FALSE(near(img.at(400, 386), COLOR_BACKGROUND));
  EXPECT_TRUE(near(img.at(400, 390), COLOR_BACKGROUND));
  // The byte counts line at twice the size.
  const auto bytes = find_text(img, COLOR_TEXT_DIM, 0, 390, 800, 480);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GE(bytes->top, 412);
  EXPECT_LE(bytes->bottom, 436);
  EXPECT_GT(bytes->bottom - bytes->top, 14);  // 12-point text at scale 2, not 12 pixels
  EXPECT_GT(solid_share_of_heading(img), 0.6) << "the heading looks stretched, not drawn at scale 2";
}

// Wayland only: the output's scale changes under the shown window (as when
// it moves to another screen): the next frames are drawn at the new scale,
// text included. The X session's Xft.dpi is read once, at the window's start.
TEST_P(WindowTest, FollowsAChangeOfTheOutputsScale) {
  if (on_x11()) {
    GTEST_SKIP() << "the X session cannot change the scale under a running window";
  }
  start_display(1);
  launch("1 downloading 0.5 1572864 3145728\n1 hold\n");
  find_window();
  shot("rescale-before", [](const Image& i) { return shows_half_bar(i, 1); });
  // In the corner, so the window stays on the smaller layout of scale 2.
  ASSERT_TRUE(
      wayland().swaymsg({"[con_id=" + std::to_string(window_.id) + "]", "move", "position", "0", "0"}));
  ASSERT_TRUE(wayland().swaymsg({"output", "HEADLESS-1", "scale", "2"}));
  const std::optional<DisplayWindow> moved = session_->find(window_.id);
  ASSERT_TRUE(moved.has_value());
  window_ = *moved;
  EXPECT_EQ(window_.width, 400);
  EXPECT_EQ(window_.height, 280);
  const Image img = shot("rescale-after", [](const Image& i) {
    return shows_half_bar(i, 2) && solid_share_of_heading(i) > 0.6;
  });
  expect_frame_around_content(img, 2);
  EXPECT_GT(solid_share_of_heading(img), 0.6) << "the heading looks stretched, not drawn at scale 2";
}

INSTANTIATE_TEST_SUITE_P(Display, WindowTest, ::testing::Values(DisplayKind::x11, DisplayKind::wayland),
                         [](const ::testing::TestParamInfo<DisplayKind>& kind) {
                           return std::string(display_kind_name(kind.param));
                         });

// A Wayland display named but not there, and no X display: the one
// "Error: " line, and the worker's attempt runs to its end without a window
// (a player with a broken display can still play): status 0 when it did not
// fail, 1 after its failure's message when it did.
TEST(WaylandStart, UnreachableCompositorWithoutXPrintsErrorAndTheAttemptStillEnds) {
  struct Case {
    const char* script;
    int status;
    std::vector<std::string> after_error;  // the lines after the Error line
  };
  const std::vector<Case> cases = {
      {"1 launching\n", 0, {}},
      {"1 failed Cannot reach update server: refused\n", 1, {"Cannot reach update server: refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    ASSERT_OK(write_file(dir.file("script"), c.script));
    SpawnOptions options = command({LV_WINDOW_HARNESS, dir.file("script"), dir.file("record")},
                                   {{"HOME", dir.file("home")},
                                    {"XDG_DATA_HOME", dir.file("data")},
                                    {"XDG_RUNTIME_DIR", dir.path()},
                                    {"WAYLAND_DISPLAY", "wayland-absent"},
                                    {"WAYLAND_SOCKET", std::nullopt},
                                    {"DISPLAY", std::nullopt}});
    options.stderr_file = dir.file("stderr");
    Result<ChildProcess> harness = ChildProcess::spawn(options);
    ASSERT_TRUE(harness) << harness.error().message;
    const std::optional<ExitInfo> status = harness->wait_for(LONG_WAIT);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited(c.status)) << describe(*status);
    const std::string stderr_text = read_file(dir.file("stderr")).value_or("");
    const std::vector<std::string> err = lines_of(stderr_text);
    ASSERT_EQ(err.size(), 1 + c.after_error.size()) << stderr_text;
    EXPECT_EQ(err[0].rfind("Error: ", 0), 0U) << err[0];
    EXPECT_EQ(std::vector<std::string>(err.begin() + 1, err.end()), c.after_error);
    EXPECT_EQ(lines_of(read_file(dir.file("record")).value_or("")), std::vector<std::string>{"start 1"});
  }
}

}  // namespace
}  // namespace lv::test
