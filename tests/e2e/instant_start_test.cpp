// How a start looks when there is nothing to update, and when no window can
// be made: the real pre-launcher against nginx, its window watched from the
// display server's side.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/palette.hpp"
#include "app_logic/window_reveal.hpp"
#include "install/local_state.hpp"
#include "support/display_session.hpp"
#include "support/e2e_harness.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/wayland_session.hpp"
#include "support/window_pictures.hpp"

namespace lv::test {
namespace {

constexpr ExitInfo EXITED_0{0, 0};
constexpr ExitInfo EXITED_1{1, 0};
constexpr auto RUN_TIMEOUT = 90s;
// A start with nothing to update that takes longer than this may rightly
// show its window: the machine was too busy to tell anything.
constexpr int NO_MAP_ATTEMPTS = 3;

void forget_report(const Scene& scene) {
  ASSERT_TRUE(scene.wait_for_report().has_value());
  ASSERT_EQ(::unlink(scene.report_path().c_str()), 0);
}

// Starts with nothing to update until one ends within SHOW_WINDOW_DELAY of
// its start (where no window may have been mapped) or the attempts are used
// up; `maps_since_start` says how many windows the display mapped during the
// run. Fails the test on a window mapped by a start that quick, on a start
// that did not end well, and when no start was quick enough to tell.
template <class Start, class Maps>
void expect_quick_start_maps_nothing(const Scene& scene, Start start, Maps maps_since_start) {
  for (int attempt = 1; attempt <= NO_MAP_ATTEMPTS; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const auto began = std::chrono::steady_clock::now();
    const ExitInfo end = start();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(end, EXITED_0) << scene.prelauncher_output();
    expect_launcher_started(scene, "1.0.0");
    forget_report(scene);
    const int maps = maps_since_start();
    if (took < SHOW_WINDOW_DELAY) {
      EXPECT_EQ(maps, 0) << "a start that handed over after "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms mapped a window";
      return;
    }
    if (maps == 0) {
      return;  // slower than the delay on a busy machine, yet nothing shown
    }
  }
  ADD_FAILURE() << "no start with nothing to update handed over within " << SHOW_WINDOW_DELAY.count()
                << " ms, so whether its window stays off screen could not be told";
}

class InstantStart : public ::testing::Test {
 protected:
  // The launcher 1.0.0 published and installed by a first run, at a rate
  // that keeps its window on screen a moment: the display's watch must see
  // that one, or seeing none later would prove nothing.
  void install_first(const XServer& x, Scene& scene, BuildServer& server) {
    ASSERT_TRUE(scene.publish("1", "1.0.0", 2U << 20));
    ASSERT_TRUE(server.start("2m"));
    ASSERT_TRUE(x.session().watch_maps());
    ASSERT_EQ(wait_for_end(x, scene, scene.start_prelauncher(x), RUN_TIMEOUT), EXITED_0)
        << scene.prelauncher_output();
    EXPECT_GT(x.session().maps_seen(), 0) << "the download's window was never mapped";
    forget_report(scene);
    ASSERT_TRUE(server.stop());
  }
};

// Nothing to update: the launcher starts and the display never maps a
// window, on either kind of display. The first run, a download at a rate
// that keeps its window up a moment, shows that the display's watch sees a
// window when there is one: seeing none later would prove nothing otherwise.
class InstantStartOn : public ::testing::TestWithParam<DisplayKind> {};

TEST_P(InstantStartOn, ACurrentLauncherStartsWithNoWindowEverMapped) {
  if (const std::optional<std::string> reason = DisplaySession::unavailable(GetParam())) {
    GTEST_SKIP() << "no " << display_kind_name(GetParam()) << " session here: " << *reason;
  }
  std::string log;
  const std::unique_ptr<DisplaySession> session = DisplaySession::start(GetParam(), 1, &log);
  ASSERT_NE(session, nullptr) << "the display did not start:\n" << log;

  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  ASSERT_TRUE(scene.publish("1", "1.0.0", 2U << 20));
  ASSERT_TRUE(server.start("2m"));
  ASSERT_TRUE(session->watch_maps());
  const auto run = [&] {
    Result<lv::test::ChildProcess> child = scene.start_prelauncher_on(session->client_env());
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return ExitInfo{};
    }
    return child->wait_for(RUN_TIMEOUT).value_or(ExitInfo{});
  };
  ASSERT_EQ(run(), EXITED_0) << scene.prelauncher_output();
  EXPECT_GT(session->maps_seen(), 0) << "the download's window was never mapped";
  forget_report(scene);
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(server.start());

  int seen_before = 0;
  expect_quick_start_maps_nothing(
      scene,
      [&] {
        seen_before = session->maps_seen();
        return run();
      },
      [&] { return session->maps_seen() - seen_before; });
  EXPECT_EQ(scene.prelauncher_output().find("Error"), std::string::npos) << scene.prelauncher_output();
}

INSTANTIATE_TEST_SUITE_P(Display, InstantStartOn, ::testing::Values(DisplayKind::x11, DisplayKind::wayland),
                         [](const ::testing::TestParamInfo<DisplayKind>& kind) {
                           return std::string(display_kind_name(kind.param));
                         });

// A server that takes a second for the manifest: the player sees the check
// instead of nothing, and the launcher still starts once it is known current.
TEST_F(InstantStart, ASlowManifestShowsCheckingForUpdatesThenStartsTheLauncher) {
  auto x = XServer::start();
  ASSERT_TRUE(x.has_value()) << x.error().message;
  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  install_first(**x, scene, server);
  // About 200 bytes the first second, the rest of the answer (its headers
  // and the manifest, some 500 bytes) over the next two.
  ASSERT_TRUE(server.start("200"));

  Result<lv::test::ChildProcess> child = scene.start_prelauncher(**x);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const std::optional<DisplayWindow> window = (*x)->session().wait_for_window("Lumenvale", RUN_TIMEOUT);
  ASSERT_TRUE(window.has_value()) << "no window while the manifest came slowly";
  const std::optional<Image> checking = (*x)->session().wait_for_image(
      *window, [](const Image& i) { return shows_busy(i, COLOR_TEXT_DIM, 1); }, RUN_TIMEOUT);
  ASSERT_TRUE(checking.has_value());
  EXPECT_TRUE(shows_busy(*checking, COLOR_TEXT_DIM, 1)) << "no \"Checking for updates...\" view";
  EXPECT_EQ(wait_for_end(**x, scene, std::move(child), RUN_TIMEOUT), EXITED_0) << scene.prelauncher_output();
  expect_launcher_started(scene, "1.0.0");
}

// Where no window can be made, the installed launcher still starts, and a
// failed update still says why; one "Error: " line tells what the window
// could not do.
TEST_F(InstantStart, WithoutAUsableGlTheGameStillStarts) {
  struct Case {
    const char* name;
    std::vector<std::string> server_args;  // for Xvfb
    bool empty_gl_stub;                    // LD_LIBRARY_PATH leads to a libGL.so.1 without a symbol
  };
  const std::vector<Case> cases = {
      {"X server without GLX", {"-extension", "GLX"}, false},
      {"libGL.so.1 that exports nothing", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = XServer::start(WindowManager::openbox, c.server_args);
    ASSERT_TRUE(x.has_value()) << x.error().message;
    Scene scene;
    BuildServer server(scene.dir() + "/server", scene.served_root());
    // Large enough, at the server's rate, for the download's window to go
    // on screen where one can.
    ASSERT_TRUE(scene.publish("1", "1.0.0", 2U << 20));
    ASSERT_TRUE(server.start("4m"));
    lv::test::EnvChanges display{{"DISPLAY", (*x)->display()}};
    if (c.empty_gl_stub) {
      display.emplace("LD_LIBRARY_PATH", LV_E2E_EMPTY_GL_DIR);
    }
    const auto run = [&] {
      Result<lv::test::ChildProcess> child = scene.start_prelauncher_on(display);
      if (!child) {
        ADD_FAILURE() << child.error().message;
        return ExitInfo{};
      }
      return child->wait_for(RUN_TIMEOUT).value_or(ExitInfo{});
    };

    // The first install, then the start with the launcher current.
    for (const char* step : {"first install", "launcher current"}) {
      SCOPED_TRACE(step);
      ASSERT_TRUE((*x)->session().watch_maps());
      const std::size_t earlier_output = scene.prelauncher_output().size();
      ASSERT_EQ(run(), EXITED_0) << scene.prelauncher_output();
      expect_launcher_started(scene, "1.0.0");
      forget_report(scene);
      EXPECT_EQ(load_local_state(scene.install_dir()).version, "1.0.0");
      const std::string output = scene.prelauncher_output().substr(earlier_output);
      if (c.empty_gl_stub) {
        // No window at all, nothing mapped. The download lasts long enough
        // for the Error line to say why; a start with nothing to do may hand
        // over before the window is even tried.
        if (std::string(step) == "first install") {
          EXPECT_NE(output.find("Error: Cannot start the OpenGL renderer: "), std::string::npos) << output;
        }
        EXPECT_EQ((*x)->session().maps_seen(), 0);
      } else {
        // EGL made the window: no Error line, and the download's window was
        // on screen.
        EXPECT_EQ(output.find("Error"), std::string::npos) << output;
        if (std::string(step) == "first install") {
          EXPECT_GT((*x)->session().maps_seen(), 0) << "no window through EGL";
        }
      }
    }
    if (!c.empty_gl_stub) {
      continue;  // a failure there shows in the window, as anywhere else
    }
    // Nothing installed and no server: the failure, said on standard error.
    ASSERT_TRUE(server.stop());
    ASSERT_EQ(::unlink((scene.install_dir() + "/lv-launcher").c_str()), 0);
    const std::size_t earlier_output = scene.prelauncher_output().size();
    EXPECT_EQ(run(), EXITED_1);
    const std::string output = scene.prelauncher_output().substr(earlier_output);
    const std::vector<std::string> lines = lines_of(output);
    ASSERT_EQ(lines.size(), 2U) << output;
    EXPECT_EQ(lines.front().rfind("Error: Cannot start the OpenGL renderer: ", 0), 0U) << output;
    EXPECT_EQ(lines.back().rfind("Cannot reach update server: ", 0), 0U) << output;
  }
}

}  // namespace
}  // namespace lv::test
