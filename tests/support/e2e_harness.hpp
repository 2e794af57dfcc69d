#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/failure.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/image.hpp"
#include "support/launcher_report.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

// The world of one end-to-end test: a private X server with a window manager,
// the nginx build server on loopback, a served tree written by lv-publish, a
// throwaway data home, and the pre-launcher built with that server's origin
// and test CA compiled in.
namespace lv::test {

using namespace std::chrono_literals;

// Screenshots are looked at with the window tests' image helpers and the
// window's own palette.

// A private X session (the tests' one way to drive X, XSession: Xvfb on a
// display it picks itself, ready once its window manager has announced
// itself) as the end-to-end tests look at it: the whole screen, and the
// pointer at screen positions.
class XServer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<XServer>> start(
      lv::test::WindowManager wm = lv::test::WindowManager::openbox,
      const std::vector<std::string>& server_args = {});

  [[nodiscard]] const std::string& display() const { return display_; }

  // Saves the whole screen as a PNG and returns its pixels.
  [[nodiscard]] Result<Image> screenshot(const std::string& png_path) const;
  // The window titled exactly `title`, once it is mapped.
  [[nodiscard]] Result<DisplayWindow> find_window(const std::string& title,
                                                  std::chrono::milliseconds timeout) const;
  // Asks the window manager to close the window, as its close button does.
  [[nodiscard]] Result<void> close_window(const DisplayWindow& window) const;
  [[nodiscard]] Result<void> click(int x, int y) const;
  [[nodiscard]] Result<void> move_pointer(int x, int y) const;

  // The session itself: to change its window manager or end it.
  [[nodiscard]] lv::test::XSession& session() const { return *session_; }

 private:
  XServer() = default;
  std::unique_ptr<lv::test::XSession> session_;
  std::string display_;
};

// nginx over HTTPS on the port the pre-launcher under test was built for.
class BuildServer {
 public:
  BuildServer(std::string state_dir, std::string root);
  ~BuildServer();
  BuildServer(const BuildServer&) = delete;
  BuildServer& operator=(const BuildServer&) = delete;

  // `limit_rate` is nginx's per-connection limit ("256k"); empty for none.
  [[nodiscard]] Result<void> start(const std::string& limit_rate = "");
  [[nodiscard]] Result<void> stop();
  [[nodiscard]] std::string access_log() const;
  [[nodiscard]] const std::string& root() const { return root_; }

 private:
  std::string state_dir_;
  std::string root_;
  bool running_ = false;
};

// One test's files: served tree, data home, reports, screenshots.
class Scene {
 public:
  Scene();
  [[nodiscard]] const std::string& dir() const { return tmp_.path(); }
  [[nodiscard]] std::string served_root() const { return tmp_ / "site"; }
  [[nodiscard]] std::string data_home() const { return tmp_ / "data home"; }
  [[nodiscard]] std::string install_dir() const { return data_home() + "/lumenvale"; }
  [[nodiscard]] std::string report_path() const { return tmp_ / "launcher-report.txt"; }

  // A copy of the sample launcher of `version` ("1" or "2"), padded with
  // zero bytes to at least `min_size` (an executable still runs with data
  // after its end), published under `label`.
  [[nodiscard]] Result<void> publish(const std::string& sample_version, const std::string& label,
                                     std::uint64_t min_size = 0);
  // The launcher file as last published.
  [[nodiscard]] std::string published_launcher() const;
  // The folder of the digest-named launchers lv-publish writes.
  [[nodiscard]] std::string published_digest_dir() const { return served_root() + "/launcher/linux/sha256"; }
  [[nodiscard]] std::string published_manifest() const;

  // Starts the pre-launcher on `x` with `args`, from `cwd` (default: the
  // scene's folder). Its output goes to files in the scene.
  [[nodiscard]] Result<lv::test::ChildProcess> start_prelauncher(const XServer& x,
                                                                 const std::vector<std::string>& args = {},
                                                                 const std::string& cwd = "") const;
  // The same for a whole command line: another build of the pre-launcher,
  // or a wrapper that runs one.
  [[nodiscard]] Result<lv::test::ChildProcess> start_command(const XServer& x,
                                                             const std::vector<std::string>& argv,
                                                             const std::string& cwd = "") const;
  // The pre-launcher with its window on another kind of display: the
  // environment changes in `display` (DISPLAY, WAYLAND_DISPLAY...) say which.
  [[nodiscard]] Result<lv::test::ChildProcess> start_prelauncher_on(
      const lv::test::EnvChanges& display, const std::vector<std::string>& args = {}) const;
  // Output of the pre-launcher (and the launcher, which inherits it) so far.
  [[nodiscard]] std::string prelauncher_output() const;

  [[nodiscard]] std::optional<LauncherReport> launcher_report() const;
  // The launcher outlives the pre-launcher: its report may come a moment
  // after the pre-launcher's exit. Nullopt when none came within `timeout`.
  [[nodiscard]] std::optional<LauncherReport> wait_for_report(std::chrono::milliseconds timeout = 20s) const;

  // Where screenshots of this test go: kept in the build folder for people.
  [[nodiscard]] std::string screenshot_path(const std::string& label) const;

 private:
  // `argv` with the scene's data home, home and report file and the
  // display's variables, no proxy, from `cwd` (empty: the scene's folder).
  [[nodiscard]] Result<lv::test::ChildProcess> start_on(const lv::test::EnvChanges& display,
                                                        const std::vector<std::string>& argv,
                                                        const std::string& cwd) const;

  lv::test::TempDir tmp_{"lv-e2e"};
  int publish_count_ = 0;
};

// Fails the test unless the launcher of `version` started (its report came).
void expect_launcher_started(const Scene& scene, const std::string& version);

// Waits for a started pre-launcher to end. One that could not start, or did
// not end within `timeout`, is a test failure (the latter with a screenshot
// of what its window showed) and an empty ExitInfo.
lv::test::ExitInfo wait_for_end(const XServer& x, const Scene& scene, Result<lv::test::ChildProcess> child,
                                std::chrono::milliseconds timeout);

// Waits until `pred` holds, checking every 100 ms.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// Screenshots until `pred` holds for one, or the time is up; the last one
// taken is returned either way (empty when none could be taken).
template <class Pred>
Image screenshot_until(const XServer& x, const std::string& png_path, Pred pred,
                       std::chrono::milliseconds timeout) {
  Image last;
  eventually(
      [&] {
        auto shot = x.screenshot(png_path);
        if (!shot) return false;
        last = std::move(*shot);
        return pred(last);
      },
      timeout);
  return last;
}

// True when `access_log` (nginx's) has a launcher download, at its
// digest-named path, the fixed name or as a patch from the installed one,
// answered with `status`.
[[nodiscard]] bool has_launcher_download(const std::string& access_log, int status);

}  // namespace lv::test
