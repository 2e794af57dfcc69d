// The real pre-launcher against nginx when the window manager does not map
// its window: one that has hung (a stand-in that takes every map request and
// answers none), or none at first and openbox later. The update never waits
// for the window to be shown.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <string>

#include "install/local_state.hpp"
#include "support/e2e_harness.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace lv::test {
namespace {

constexpr ExitInfo EXITED_0{0, 0};
constexpr auto RUN_TIMEOUT = 90s;

void expect_installed_and_started(const Scene& scene, const std::string& version) {
  ASSERT_NO_FATAL_FAILURE(expect_launcher_started(scene, version));
  const std::string launcher = scene.install_dir() + "/lv-launcher";
  EXPECT_EQ(file_sha256_reference(launcher), file_sha256_reference(scene.published_launcher()));
  EXPECT_EQ(load_local_state(scene.install_dir()).version, version);
  EXPECT_FALSE(path_exists(scene.install_dir() + "/lv-launcher.tmp"));
}

bool download_begun(const Scene& scene) {
  struct stat st{};
  return stat((scene.install_dir() + "/lv-launcher.tmp").c_str(), &st) == 0 && st.st_size > 0;
}

// Under a window manager that never maps the window, the first install runs
// to its end (a download of a few seconds at the server's limited rate) and
// the program exits 0, taking well under one core meanwhile: no busy loop.
TEST(UnmappedWindow, HungWindowManagerTheLauncherIsInstalledAndStartedWithLittleCpu) {
  auto x = XServer::start(WindowManager::hung);
  ASSERT_TRUE(x.has_value()) << x.error().message;
  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  // 4 MiB at 1 MiB/s: about four seconds of running, most of it waiting.
  ASSERT_TRUE(scene.publish("1", "1.0.0", 4U << 20));
  ASSERT_TRUE(server.start("1m"));

  const auto started = std::chrono::steady_clock::now();
  auto child = scene.start_prelauncher(**x);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const auto exit = child->wait_for(RUN_TIMEOUT);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
  if (!exit) (void)(*x)->screenshot(scene.screenshot_path("hung"));
  ASSERT_TRUE(exit.has_value()) << "the pre-launcher did not end under a hung window manager; output:\n"
                                << scene.prelauncher_output();
  EXPECT_EQ(*exit, EXITED_0) << scene.prelauncher_output();
  expect_installed_and_started(scene, "1.0.0");

  // The program did ask for its window, and the request went unanswered.
  EXPECT_NE((*x)->session().window_manager_output().find("map-request Lumenvale"), std::string::npos)
      << (*x)->session().window_manager_output();
  ASSERT_TRUE(child->cpu_seconds().has_value());
  EXPECT_GT(wall.count(), 3.0) << "the download was not slowed down as planned";
  EXPECT_LT(*child->cpu_seconds(), 0.5 * wall.count())
      << "CPU " << *child->cpu_seconds() << " s in " << wall.count() << " s";
}

// The update starts before any window manager shows the window; openbox
// started in the middle of the download shows it, with the progress bar, and
// the update completes.
TEST(UnmappedWindow, StartedLateItShowsTheWindowWithTheDownloadAndTheUpdateCompletes) {
  for (const LateWindowManagerCase& c : LATE_WINDOW_MANAGER_CASES) {
    SCOPED_TRACE(c.name);
    auto x = XServer::start(c.first);
    ASSERT_TRUE(x.has_value()) << x.error().message;
    Scene scene;
    BuildServer server(scene.dir() + "/server", scene.served_root());
    // 8 MiB at 1 MiB/s: time to start openbox and look at the window.
    ASSERT_TRUE(scene.publish("1", "1.0.0", 8U << 20));
    ASSERT_TRUE(server.start("1m"));

    auto child = scene.start_prelauncher(**x);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    ASSERT_TRUE(eventually([&] { return download_begun(scene); }, RUN_TIMEOUT))
        << "no download began; output:\n"
        << scene.prelauncher_output();

    ASSERT_TRUE((*x)->session().start_window_manager(WindowManager::openbox));
    auto window = (*x)->find_window("Lumenvale", 20s);
    ASSERT_TRUE(window.has_value()) << window.error().message;
    Image shot = screenshot_until(
        **x, scene.screenshot_path(std::string("late-wm-") + std::to_string(&c - LATE_WINDOW_MANAGER_CASES)),
        [](const Image& img) {
          return count_exact(img, COLOR_TRACK) > 1000 && count_exact(img, COLOR_ACCENT) > 0;
        },
        20s);
    EXPECT_GT(count_exact(shot, COLOR_TRACK), 1000) << "no progress bar shown";
    EXPECT_GT(count_exact(shot, COLOR_ACCENT), 0) << "no progress shown";
    EXPECT_TRUE(download_begun(scene)) << "the window came too late to show the download";

    const auto exit = child->wait_for(RUN_TIMEOUT);
    ASSERT_TRUE(exit.has_value()) << "the update did not complete; output:\n" << scene.prelauncher_output();
    EXPECT_EQ(*exit, EXITED_0) << scene.prelauncher_output();
    expect_installed_and_started(scene, "1.0.0");
  }
}

}  // namespace
}  // namespace lv::test
