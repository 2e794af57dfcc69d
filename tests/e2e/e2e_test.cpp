// The real pre-launcher, shown on a private X server, updating from nginx
// over HTTPS and handing over to the sample launcher.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "install/local_state.hpp"
#include "support/checks.hpp"
#include "support/e2e_harness.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

constexpr ExitInfo EXITED_0{0, 0};
constexpr auto RUN_TIMEOUT = 90s;

std::string manifest_request() {
  return "\"GET /launcher/linux/manifest.json HTTP/1.1\"";
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = XServer::start();
    ASSERT_TRUE(x.has_value()) << x.error().message;
    x_ = std::move(*x);
    // Keep the pointer off the window so no button shows its hover look.
    ASSERT_TRUE(x_->move_pointer(1, 1));
  }

  // Runs the pre-launcher to its end; a run that does not end is a failure
  // with a screenshot of what the window showed.
  ExitInfo run_to_exit(Scene& scene, const std::vector<std::string>& args = {}, const std::string& cwd = "") {
    return wait_for_end(*x_, scene, scene.start_prelauncher(*x_, args, cwd), RUN_TIMEOUT);
  }

  // Waits for the failure view: the "Error" title in its colour and the
  // accent-filled "Retry" button. Returns the button's box.
  PixelBox wait_for_error_view(const Scene& scene, const std::string& label) {
    Image shot = screenshot_until(
        *x_, scene.screenshot_path(label),
        [](const Image& img) {
          PixelBox button = bounds_exact(img, COLOR_ACCENT);
          return count_exact(img, COLOR_ERROR) > 20 && !button.empty() && button.width() >= 90 &&
                 button.height() >= 30;
        },
        RUN_TIMEOUT);
    EXPECT_GT(count_exact(shot, COLOR_ERROR), 20) << "no error title in " << scene.screenshot_path(label);
    PixelBox button = bounds_exact(shot, COLOR_ACCENT);
    // The button is at least 100 x 36; rounded corners take a pixel or two.
    EXPECT_GE(button.width(), 96);
    EXPECT_LE(button.width(), 140);
    EXPECT_GE(button.height(), 34);
    EXPECT_LE(button.height(), 44);
    EXPECT_EQ(count_exact(shot, COLOR_TRACK), 0) << "a progress bar is still shown";
    return button;
  }

  // Only one run per scene; the X server belongs to the test.
  std::unique_ptr<XServer> x_;
};

void expect_installed(const Scene& scene, const std::string& version) {
  const std::string launcher = scene.install_dir() + "/lv-launcher";
  struct stat st{};
  ASSERT_EQ(stat(launcher.c_str(), &st), 0) << launcher;
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  EXPECT_EQ(file_sha256_reference(launcher), file_sha256_reference(scene.published_launcher()));
  EXPECT_EQ(load_local_state(scene.install_dir()).version, version);
  EXPECT_FALSE(path_exists(scene.install_dir() + "/lv-launcher.tmp"));
  EXPECT_FALSE(path_exists(scene.install_dir() + "/lv-launcher.old"));
}

TEST_F(EndToEnd, FirstInstallThenUpdateThenAlreadyCurrent) {
  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  ASSERT_TRUE(scene.publish("1", "1.0.0"));
  ASSERT_TRUE(server.start());

  // First install: nothing on disk yet.
  EXPECT_EQ(run_to_exit(scene), EXITED_0) << scene.prelauncher_output();
  expect_launcher_started(scene, "1.0.0");
  expect_installed(scene, "1.0.0");
  std::string log = server.access_log();
  EXPECT_NE(log.find(manifest_request() + " 200"), std::string::npos) << log;
  EXPECT_TRUE(has_launcher_download(log, 200)) << log;

  // Update: a second version on the server replaces the first.
  ASSERT_TRUE(scene.publish("2", "2.0.0"));
  ASSERT_TRUE(scene.wait_for_report().has_value());
  ASSERT_EQ(unlink(scene.report_path().c_str()), 0);
  EXPECT_EQ(run_to_exit(scene), EXITED_0) << scene.prelauncher_output();
  expect_launcher_started(scene, "2.0.0");
  expect_installed(scene, "2.0.0");

  // Already current: the manifest is asked for, the launcher is not.
  const std::size_t seen = server.access_log().size();
  ASSERT_TRUE(scene.wait_for_report().has_value());
  ASSERT_EQ(unlink(scene.report_path().c_str()), 0);
  EXPECT_EQ(run_to_exit(scene), EXITED_0) << scene.prelauncher_output();
  expect_launcher_started(scene, "2.0.0");
  std::string later = server.access_log().substr(seen);
  EXPECT_NE(later.find(manifest_request() + " 200"), std::string::npos) << later;
  EXPECT_EQ(later.find("lv-launcher"), std::string::npos) << later;
  expect_installed(scene, "2.0.0");
}

// Moves a file aside for the life of the object and puts it back after,
// also when the test fails part-way.
class MovedAway {
 public:
  explicit MovedAway(std::string path) : path_(std::move(path)), away_(path_ + ".moved-away") {
    moved_ = ::rename(path_.c_str(), away_.c_str()) == 0;
  }
  ~MovedAway() {
    if (moved_) {
      // A file left aside would break every later test of this build folder.
      EXPECT_EQ(::rename(away_.c_str(), path_.c_str()), 0) << "cannot put back " << path_;
    }
  }
  MovedAway(const MovedAway&) = delete;
  MovedAway& operator=(const MovedAway&) = delete;
  [[nodiscard]] bool moved() const { return moved_; }

 private:
  std::string path_;
  std::string away_;
  bool moved_ = false;
};

// The build's CA is part of the executable: the program trusts it with the
// file it was built from gone, as on a player's machine.
TEST_F(EndToEnd, TrustsTheCompiledInCaWithoutItsFile) {
  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  ASSERT_TRUE(scene.publish("1", "1.0.0"));
  ASSERT_TRUE(server.start());
  const MovedAway ca(std::string(LV_E2E_TLS_DIR) + "/ca.pem");
  ASSERT_TRUE(ca.moved());
  ASSERT_FALSE(path_exists(std::string(LV_E2E_TLS_DIR) + "/ca.pem"));

  EXPECT_EQ(run_to_exit(scene), EXITED_0) << scene.prelauncher_output();
  expect_launcher_started(scene, "1.0.0");
  expect_installed(scene, "1.0.0");
}

TEST_F(EndToEnd, ServerStoppedWithALauncherInstalledStartsIt) {
  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  ASSERT_TRUE(scene.publish("1", "1.0.0"));
  ASSERT_TRUE(server.start());
  ASSERT_EQ(run_to_exit(scene), EXITED_0) << scene.prelauncher_output();
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(scene.wait_for_report().has_value());
  ASSERT_EQ(unlink(scene.report_path().c_str()), 0);

  EXPECT_EQ(run_to_exit(scene), EXITED_0) << scene.prelauncher_output();
  expect_launcher_started(scene, "1.0.0");
  expect_installed(scene, "1.0.0");
}

// Each failure shows the error view and starts nothing; after the server is
// put right, "Retry" clicked in the window runs the update again and hands
// over to the launcher.
TEST_F(EndToEnd, FailureShowsErrorAndRetryRecoversAfterTheServerIsFixed) {
  struct Case {
    const char* name;
    bool launcher_installed;  // v1 installed before the failing run
    // Breaks the server for the failing run; the server is running after it
    // unless stated otherwise.
    std::function<void(Scene&, BuildServer&)> break_server;
    std::function<void(Scene&, BuildServer&)> fix_server;
    const char* failing_request;  // access-log text of the failing run; empty: none
  };
  const Case cases[] = {
      {"server stopped, nothing installed", false,
       [](Scene& s, BuildServer& srv) {
         ASSERT_TRUE(s.publish("2", "2.0.0"));
         ASSERT_TRUE(srv.stop());
       },
       [](Scene&, BuildServer& srv) { ASSERT_TRUE(srv.start()); }, ""},
      {"manifest 404", false, [](Scene&, BuildServer&) {},
       [](Scene& s, BuildServer&) { ASSERT_TRUE(s.publish("2", "2.0.0")); },
       "\"GET /launcher/linux/manifest.json HTTP/1.1\" 404"},
      {"launcher 404", false,
       [](Scene& s, BuildServer&) {
         ASSERT_TRUE(s.publish("2", "2.0.0"));
         ASSERT_EQ(unlink(s.published_launcher().c_str()), 0);
         std::filesystem::remove_all(s.published_digest_dir());
       },
       [](Scene& s, BuildServer&) { ASSERT_TRUE(s.publish("2", "2.0.0")); },
       "\"GET /launcher/linux/lv-launcher HTTP/1.1\" 404"},
      {"hash mismatch, older launcher installed", true,
       [](Scene& s, BuildServer&) {
         ASSERT_TRUE(s.publish("2", "2.0.0"));
         std::string manifest = read_file(s.published_manifest()).value_or("");
         auto at = manifest.find("\"sha256\": \"");
         ASSERT_NE(at, std::string::npos) << manifest;
         manifest.replace(at + 11, 64, std::string(64, '0'));
         ASSERT_OK(lv::test::write_file(s.published_manifest(), manifest));
       },
       [](Scene& s, BuildServer&) { ASSERT_TRUE(s.publish("2", "2.0.0")); },
       "\"GET /launcher/linux/lv-launcher HTTP/1.1\" 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    BuildServer server(scene.dir() + "/server", scene.served_root());
    ASSERT_TRUE(server.start());
    std::string v1_digest;
    if (c.launcher_installed) {
      ASSERT_TRUE(scene.publish("1", "1.0.0"));
      ASSERT_EQ(run_to_exit(scene), EXITED_0) << scene.prelauncher_output();
      ASSERT_TRUE(scene.wait_for_report().has_value());
      ASSERT_EQ(unlink(scene.report_path().c_str()), 0);
      v1_digest = file_sha256_reference(scene.install_dir() + "/lv-launcher");
    }
    c.break_server(scene, server);
    if (::testing::Test::HasFatalFailure()) return;
    const std::size_t seen = server.access_log().size();

    auto child = scene.start_prelauncher(*x_);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    PixelBox retry = wait_for_error_view(scene, std::string("error-") + std::to_string(&c - cases));
    if (::testing::Test::HasFailure()) return;

    // The failure started nothing and left the installed launcher alone.
    EXPECT_FALSE(child->poll().has_value()) << "the pre-launcher ended on a failure";
    EXPECT_FALSE(path_exists(scene.report_path())) << "a launcher was started";
    EXPECT_FALSE(path_exists(scene.install_dir() + "/lv-launcher.tmp"));
    if (c.launcher_installed) {
      EXPECT_EQ(file_sha256_reference(scene.install_dir() + "/lv-launcher"), v1_digest);
      EXPECT_EQ(load_local_state(scene.install_dir()).version, "1.0.0");
    } else {
      EXPECT_FALSE(path_exists(scene.install_dir() + "/lv-launcher"));
    }
    if (*c.failing_request != '\0') {
      std::string log = server.access_log().substr(seen);
      EXPECT_NE(log.find(c.failing_request), std::string::npos) << log;
    }

    c.fix_server(scene, server);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(x_->click((retry.left + retry.right) / 2, (retry.top + retry.bottom) / 2));
    auto exit = child->wait_for(RUN_TIMEOUT);
    if (!exit) (void)x_->screenshot(scene.screenshot_path("after-retry"));
    ASSERT_TRUE(exit.has_value()) << "Retry did not lead to the launcher; output:\n"
                                  << scene.prelauncher_output();
    EXPECT_EQ(*exit, EXITED_0) << scene.prelauncher_output();
    expect_launcher_started(scene, "2.0.0");
    expect_installed(scene, "2.0.0");
    ASSERT_TRUE(x_->move_pointer(1, 1));
  }
}

TEST_F(EndToEnd, ArgumentsAndWorkingDirectoryReachTheLauncherExactly) {
  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  ASSERT_TRUE(scene.publish("1", "1.0.0"));
  ASSERT_TRUE(server.start());
  const std::vector<std::string> args = {
      "--profile",   "two words",   "", "\xff\xfe\x80 not UTF-8", "tab\tand\nnewline",
      "back\\slash", "caf\xc3\xa9",
  };
  // Started from elsewhere: the launcher still runs in the install directory
  // (whose path here holds a space).
  const std::string elsewhere = scene.dir() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);

  EXPECT_EQ(run_to_exit(scene, args, elsewhere), EXITED_0) << scene.prelauncher_output();
  auto report = scene.wait_for_report();
  ASSERT_TRUE(report.has_value()) << scene.prelauncher_output();
  EXPECT_EQ(report->cwd, scene.install_dir());
  std::vector<std::string> expected = {scene.install_dir() + "/lv-launcher"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(report->args, expected);
}

TEST_F(EndToEnd, ClosingTheWindowDuringASlowDownloadExits0AndKeepsTheInstalledLauncher) {
  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  ASSERT_TRUE(scene.publish("1", "1.0.0"));
  ASSERT_TRUE(server.start());
  ASSERT_EQ(run_to_exit(scene), EXITED_0) << scene.prelauncher_output();
  ASSERT_TRUE(scene.wait_for_report().has_value());
  ASSERT_EQ(unlink(scene.report_path().c_str()), 0);
  const std::string installed = scene.install_dir() + "/lv-launcher";
  const std::string v1_digest = file_sha256_reference(installed);

  // 16 MiB at 256 KiB/s: about a minute, far longer than the test waits.
  ASSERT_TRUE(scene.publish("2", "2.0.0", 16U << 20));
  // The padding makes a patch of a few bytes; without it the player takes
  // the whole launcher, the slow download this test closes the window in.
  std::error_code removed;
  ASSERT_GT(std::filesystem::remove_all(scene.served_root() + "/launcher/linux/patch", removed), 0U)
      << removed.message();
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(server.start("256k"));

  auto child = scene.start_prelauncher(*x_);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const std::string tmp = scene.install_dir() + "/lv-launcher.tmp";
  ASSERT_TRUE(eventually(
      [&] {
        struct stat st{};
        return stat(tmp.c_str(), &st) == 0 && st.st_size > 0;
      },
      RUN_TIMEOUT))
      << "no download began; output:\n"
      << scene.prelauncher_output();
  // The window shows the progress bar's track while it downloads.
  Image shot = screenshot_until(
      *x_, scene.screenshot_path("downloading"),
      [](const Image& img) { return count_exact(img, COLOR_TRACK) > 1000; }, 30s);
  EXPECT_GT(count_exact(shot, COLOR_TRACK), 1000) << "no progress bar shown";

  auto window = x_->find_window("Lumenvale", 10s);
  ASSERT_TRUE(window.has_value()) << window.error().message;
  ASSERT_TRUE(x_->close_window(*window));
  auto exit = child->wait_for(30s);
  ASSERT_TRUE(exit.has_value()) << "closing the window did not end the pre-launcher";
  EXPECT_EQ(*exit, EXITED_0) << scene.prelauncher_output();

  EXPECT_FALSE(path_exists(scene.report_path())) << "a launcher was started";
  EXPECT_EQ(file_sha256_reference(installed), v1_digest);
  EXPECT_EQ(load_local_state(scene.install_dir()).version, "1.0.0");
  struct stat st{};
  ASSERT_EQ(stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755U);
}

// A desktop matches the window to the game's entry by WM_CLASS (and shows
// the entry's name and icon for it); a window manager that reads the window
// itself finds the icon in _NET_WM_ICON, in each size linked into the
// program. No server runs, so the window stays on its failure view.
TEST_F(EndToEnd, TheX11WindowNamesTheDesktopEntryAndCarriesTheIcon) {
  Scene scene;
  auto child = scene.start_prelauncher(*x_);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto window = x_->find_window("Lumenvale", RUN_TIMEOUT);
  ASSERT_TRUE(window.has_value()) << window.error().message << "\n" << scene.prelauncher_output();

  lv::test::SpawnOptions xprop =
      lv::test::command({"/usr/bin/xprop", "-id", std::to_string(window->id), "WM_CLASS", "_NET_WM_ICON"});
  xprop.env = {{"DISPLAY", x_->display()}};
  auto props = lv::test::run_process(xprop, 30s);
  ASSERT_TRUE(props.has_value()) << props.error().message;
  ASSERT_EQ(props->exit, EXITED_0) << props->err;
  EXPECT_NE(props->out.find("WM_CLASS(STRING) = \"" LV_APP_ID "\", \"" LV_APP_ID "\"\n"), std::string::npos)
      << props->out.substr(0, 400);
  for (const char* size : {"16 x 16", "32 x 32", "48 x 48", "64 x 64", "128 x 128"}) {
    EXPECT_NE(props->out.find(std::string("Icon (") + size + "):"), std::string::npos) << size;
  }

  ASSERT_TRUE(x_->close_window(*window));
  auto exit = child->wait_for(30s);
  ASSERT_TRUE(exit.has_value()) << "closing the window did not end the pre-launcher";
  EXPECT_EQ(*exit, EXITED_0) << scene.prelauncher_output();
}

// The port is compiled into the program, so a server of another run (or
// one still going away) holding it must not fail the test: the build
// server waits for it, and starts once it is free.
TEST(BuildServerPort, StartWaitsWhileThePortIsBusy) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(LV_E2E_PORT));
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << "the port is in use";
  ASSERT_EQ(::listen(holder, 1), 0);

  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  auto started = std::async(std::launch::async, [&] { return server.start(); });
  // nginx tries to bind for a few seconds itself before the script retries.
  EXPECT_EQ(started.wait_for(8s), std::future_status::timeout) << "the start did not wait for the port";
  ::close(holder);
  const Result<void> result = started.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace lv::test
