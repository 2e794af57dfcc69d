// The real window as a native Wayland client of a headless sway, driven by
// window_harness with a scripted fake worker. Positions are in points times
// the output's scale, measured in the client area as the compositor shows it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/harness_fixture.hpp"
#include "app/palette.hpp"
#include "app/wayland_session.hpp"

namespace lv::testing {
namespace {

using namespace std::chrono_literals;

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

class WaylandWindowTest : public HarnessFixture {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> reason = WaylandSession::unavailable()) {
      GTEST_SKIP() << "no headless Wayland compositor here: " << *reason;
    }
  }

  void start_compositor(int scale = 1) {
    std::string log;
    session_ = WaylandSession::start(scale, &log);
    ASSERT_NE(session_, nullptr) << "sway did not start:\n" << log;
    ASSERT_TRUE(session_->park_pointer());
  }

  // Starts the harness with `script`; "{dir}" in it becomes the test's directory.
  void launch(std::string script, EnvChanges env = {}) {
    if (session_) {
      env.merge(session_->client_env());
    }
    start_harness(std::move(script), std::move(env));
  }

  void find_window() {
    const std::optional<WaylandWindow> w = session_->wait_for_window("Lumenvale", LONG_WAIT);
    ASSERT_TRUE(w.has_value()) << "no window titled Lumenvale; harness said:\n" << harness_errors();
    window_ = *w;
  }

  template <class Pred>
  Image shot(const std::string& name, Pred ready) {
    return checked_capture("wayland-" + name, session_->wait_for_image(window_, ready, LONG_WAIT), ready);
  }

  std::unique_ptr<WaylandSession> session_;
  WaylandWindow window_;
};

TEST_F(WaylandWindowTest, ShowsEachStateInItsColoursAndPlaces) {
  start_compositor();
  launch(
      "1 wait {dir}/go1\n"
      "1 downloading 0.5 1572864 3145728\n"
      "1 wait {dir}/go2\n"
      "1 launching\n"
      "1 wait {dir}/go3\n"
      "1 failed Cannot reach update server: connection refused\n");
  find_window();

  const Image checking = shot("checking", [](const Image& i) { return shows_busy(i, COLOR_TEXT_DIM, 1); });
  expect_frame_around_content(checking, 1);
  // The spinner animates: frames keep coming with nothing else happening.
  shot("checking-later", [&](const Image& i) { return i.pixels != checking.pixels; });
  go(1);

  const Image downloading = shot("downloading-half", [](const Image& i) { return shows_half_bar(i, 1); });
  expect_frame_around_content(downloading, 1);
  EXPECT_TRUE(has_text(downloading, COLOR_TEXT, 20, 150, 380, 170)) << "no \"Updating launcher...\"";
  EXPECT_TRUE(near(downloading.at(200, 182), COLOR_BACKGROUND)) << "above the bar";
  EXPECT_TRUE(near(downloading.at(200, 196), COLOR_BACKGROUND)) << "below the bar";
  const auto bytes = find_text(downloading, COLOR_TEXT_DIM, 0, 195, 400, 240);
  ASSERT_TRUE(bytes.has_value()) << "no byte counts line";
  EXPECT_GE(bytes->top, 206);
  EXPECT_LE(bytes->bottom, 218);
  EXPECT_NEAR((bytes->left + bytes->right) / 2.0, 200.0, 3.0);
  go(2);

  const Image launching = shot("launching", [](const Image& i) {
    return shows_busy(i, COLOR_TEXT, 1) && !has(i, COLOR_ACCENT, 0, 0, i.width, i.height);
  });
  expect_frame_around_content(launching, 1);
  go(3);

  const Image failed = shot("failed", [](const Image& i) {
    return has_text(i, COLOR_ERROR, 0, 0, i.width, i.height) &&
           has(i, COLOR_ACCENT, 0, 0, i.width, i.height, 100);
  });
  const std::optional<FailureView> view = expect_failure_view(failed);
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(has_text(failed, COLOR_TEXT_DIM, 20, view->title.bottom, 380, view->button.top))
      << "no message";
  EXPECT_EQ(worker_starts(), std::vector<std::string>{"start 1"});
}

// Minimum = maximum: sway floats such a window at its own size instead of
// tiling it over the output, and keeps that size when asked for another.
TEST_F(WaylandWindowTest, Is400x280PointsFloatingAndKeepsItsSize) {
  start_compositor();
  launch("1 hold\n");
  find_window();
  EXPECT_EQ(window_.title, "Lumenvale");
  EXPECT_TRUE(window_.floating);
  EXPECT_EQ(window_.width, 400);
  EXPECT_EQ(window_.height, 280);

  ASSERT_TRUE(session_->request_resize(window_, 640, 480));
  std::this_thread::sleep_for(500ms);
  const std::optional<WaylandWindow> after = session_->find(window_.id);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->width, 400);
  EXPECT_EQ(after->height, 280);
  window_ = *after;
  const Image img = shot("not-resized", [](const Image& i) { return shows_busy(i, COLOR_TEXT_DIM, 1); });
  expect_frame_around_content(img, 1);
}

// At an output scale of 2 the window stays 400 x 280 points and draws
// 800 x 560 pixels, its text rasterised for them.
TEST_F(WaylandWindowTest, ScaleTwoDrawsTwiceThePixelsCrisply) {
  start_compositor(2);
  launch("1 downloading 0.5 1572864 3145728\n1 hold\n");
  find_window();
  EXPECT_EQ(window_.width, 400);
  EXPECT_EQ(window_.height, 280);
  const Image img = shot("scale2-downloading-half", [](const Image& i) {
    return shows_half_bar(i, 2) && has_text(i, COLOR_FOOTER, 0, 480, 800, 560);
  });
  ASSERT_EQ(img.width, 800);
  ASSERT_EQ(img.height, 560);
  expect_frame_around_content(img, 2);
  // The bar's edges at twice the points: track 80..720 x 368..388.
  EXPECT_TRUE(near(img.at(400, 366), COLOR_BACKGROUND));
  EXPECT_FALSE(near(img.at(400, 369), COLOR_BACKGROUND));
  EXPECT_FALSE(near(img.at(400, 386), COLOR_BACKGROUND));
  EXPECT_TRUE(near(img.at(400, 390), COLOR_BACKGROUND));
  const auto bytes = find_text(img, COLOR_TEXT_DIM, 0, 390, 800, 480);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GT(bytes->bottom - bytes->top, 14);  // 12-point text at scale 2, not 12 pixels
  EXPECT_GT(solid_share_of_heading(img), 0.6) << "the heading looks stretched, not drawn at scale 2";
}

// The output's scale changes under the shown window (as when it moves to
// another screen): the next frames are drawn at the new scale, text included.
TEST_F(WaylandWindowTest, FollowsAChangeOfTheOutputsScale) {
  start_compositor(1);
  launch("1 downloading 0.5 1572864 3145728\n1 hold\n");
  find_window();
  shot("rescale-before", [](const Image& i) { return shows_half_bar(i, 1); });
  // In the corner, so the window stays on the smaller layout of scale 2.
  ASSERT_TRUE(
      session_->swaymsg({"[con_id=" + std::to_string(window_.id) + "]", "move", "position", "0", "0"}));
  ASSERT_TRUE(session_->swaymsg({"output", "HEADLESS-1", "scale", "2"}));
  const std::optional<WaylandWindow> moved = session_->find(window_.id);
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

TEST_F(WaylandWindowTest, RetryClickStartsExactlyOneNewWorker) {
  start_compositor();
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
  const Image after = shot("retry-after", [](const Image& i) { return shows_busy(i, COLOR_TEXT_DIM, 1); });
  EXPECT_FALSE(has(after, COLOR_ACCENT, 0, 0, after.width, after.height));
  shot("retry-later", [&](const Image& i) { return i.pixels != after.pixels; });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(worker_starts(), (std::vector<std::string>{"start 1", "start 2"}));
}

TEST_F(WaylandWindowTest, ClosingExitsZeroWhileAWorkerRuns) {
  start_compositor();
  launch("1 downloading 0.25 1024 4096\n1 hold\n");
  find_window();
  shot("before-close", [](const Image& i) { return has(i, COLOR_ACCENT, 0, 0, i.width, i.height, 50); });
  ASSERT_TRUE(session_->request_close(window_));
  EXPECT_EQ(exit_status(), 0);
  EXPECT_EQ(harness_errors(), "");
}

// A window the compositor does not show (on another workspace) gets no
// frame callbacks; the window still closes at once when asked.
TEST_F(WaylandWindowTest, ClosingAWindowOnAHiddenWorkspaceExitsZero) {
  start_compositor();
  launch("1 hold\n");
  find_window();
  shot("before-hiding", [](const Image& i) { return shows_busy(i, COLOR_TEXT_DIM, 1); });
  ASSERT_TRUE(session_->swaymsg(
      {"[con_id=" + std::to_string(window_.id) + "]", "move", "container", "to", "workspace", "9"}));
  // Long enough for many spinner frames to be drawn unseen.
  std::this_thread::sleep_for(1s);
  const std::optional<WaylandWindow> hidden = session_->find(window_.id);
  ASSERT_TRUE(hidden.has_value());
  EXPECT_FALSE(hidden->visible);
  ASSERT_TRUE(session_->request_close(window_));
  EXPECT_EQ(exit_status(10s), 0);
}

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
    std::ofstream(dir.file("script")) << c.script;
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
}  // namespace lv::testing
