// The real pre-launcher as a native Wayland client of a headless sway (no X
// display to fall back on), installing from nginx over HTTPS and handing over
// to the sample launcher.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "app/palette.hpp"
#include "install/local_state.hpp"
#include "support/e2e_harness.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wayland_session.hpp"

namespace lv::test {
namespace {

constexpr ExitInfo EXITED_0{0, 0};
constexpr auto RUN_TIMEOUT = 90s;

TEST(WaylandEndToEnd, FirstInstallShowsProgressAndStartsTheLauncher) {
  if (const std::optional<std::string> reason = WaylandSession::unavailable()) {
    GTEST_SKIP() << "no headless Wayland compositor here: " << *reason;
  }
  std::string log;
  const std::unique_ptr<WaylandSession> session = WaylandSession::start(1, &log);
  ASSERT_NE(session, nullptr) << "sway did not start:\n" << log;
  ASSERT_TRUE(session->park_pointer());

  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  // 4 MiB at 1 MiB/s: a few seconds in which the bar shows.
  ASSERT_TRUE(scene.publish("1", "1.0.0", 4U << 20));
  ASSERT_TRUE(server.start("1m"));

  auto child = scene.start_prelauncher_on(session->client_env());
  ASSERT_TRUE(child.has_value()) << child.error().message;

  const std::optional<lv::test::WaylandWindow> window = session->wait_for_window("Lumenvale", RUN_TIMEOUT);
  ASSERT_TRUE(window.has_value()) << "no Wayland window; output:\n" << scene.prelauncher_output();
  EXPECT_EQ(window->width, 400);
  EXPECT_EQ(window->height, 280);
  // How the compositor finds the game's desktop entry, its name and icon.
  EXPECT_EQ(window->app_id, LV_APP_ID);
  // The download in progress: the accent fill and the track of the bar.
  const std::optional<lv::test::Image> shot = session->wait_for_image(
      *window,
      [](const lv::test::Image& i) {
        return i.width == 400 && lv::test::near(i.at(42, 189), COLOR_ACCENT) &&
               lv::test::near(i.at(357, 189), COLOR_TRACK);
      },
      RUN_TIMEOUT);
  ASSERT_TRUE(shot.has_value());
  std::string saved = scene.screenshot_path("wayland-downloading");
  saved.replace(saved.size() - 4, 4, ".ppm");  // grim's pixels as they came
  shot->write_ppm(saved);
  EXPECT_TRUE(lv::test::near(shot->at(42, 189), COLOR_ACCENT)) << "no progress bar while downloading";
  EXPECT_TRUE(lv::test::find_text(*shot, COLOR_TEXT, 20, 150, 380, 170).has_value())
      << "no \"Updating launcher...\"";

  const auto exit = child->wait_for(RUN_TIMEOUT);
  ASSERT_TRUE(exit.has_value()) << "the pre-launcher did not end; output:\n" << scene.prelauncher_output();
  EXPECT_EQ(*exit, EXITED_0) << scene.prelauncher_output();

  std::optional<LauncherReport> report = scene.wait_for_report();
  ASSERT_TRUE(report.has_value()) << "the launcher did not start; output:\n" << scene.prelauncher_output();
  EXPECT_EQ(report->version, "1.0.0");
  const std::string launcher = scene.install_dir() + "/lv-launcher";
  struct stat st{};
  ASSERT_EQ(stat(launcher.c_str(), &st), 0) << launcher;
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  EXPECT_EQ(file_sha256_reference(launcher), file_sha256_reference(scene.published_launcher()));
  EXPECT_EQ(load_local_state(scene.install_dir()).version, "1.0.0");
  const std::string access = server.access_log();
  EXPECT_TRUE(has_launcher_download(access, 200)) << access;
}

}  // namespace
}  // namespace lv::test
