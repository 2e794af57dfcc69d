/*
 * Drives the end-to-end world from tests. XServer wraps one XSession at 96 dpi: it captures the
 * whole screen with import and convert, and it moves and clicks the pointer with xdotool.
 * BuildServer starts and stops nginx through the server script, and its running_ flag keeps stop
 * from acting twice. Scene owns one temp folder that holds the served tree, the home and data
 * home, the report and the output file; publish fills the served tree, and start_on spawns
 * commands with that environment. The free helpers wait for a child's end and search nginx's
 * access log.
 */
#include "support/e2e_harness.hpp"

#include <errno.h>

#include "support/checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <utility>

namespace lv::test {

namespace {

// How long the build server waits for its port while something else holds it.
constexpr std::chrono::seconds PORT_BUSY_WAIT = 120s;

// The message joins what ran, how it ended and everything it wrote to stderr, so a setup failure
// carries the tool's own reason.
Failure command_failure(const std::string& what, const lv::test::ProcessOutput& out) {
  return fail(what + " ended with " + lv::test::describe(out.exit) + ": " + out.err);
}

// Gives "Suite.Name", or "no-test" when called outside a running test, for use in screenshot file
// names.
std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "no-test";
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

Result<std::unique_ptr<XServer>> XServer::start(lv::test::WindowManager wm,
                                                const std::vector<std::string>& server_args) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<XServer> x(new XServer());
  // 96 dpi is scale 1: no server scaling for the end-to-end tests.
  x->session_ = lv::test::XSession::start(wm, 96, server_args);
  if (x->session_ == nullptr) return std::unexpected(fail("cannot start Xvfb and its window manager"));
  // Kept as a member so display() can hand out a reference that lives as long as the XServer.
  x->display_ = x->session_->display_name();
  return x;
}

Result<Image> XServer::screenshot(const std::string& png_path) const {
  // import writes the root window to a PNG, and convert then turns that PNG into an 8-bit PPM on
  // stdout, because parse_ppm reads only PPM. Each step has 30 s to finish.
  auto shot =
      run_process(command({"/usr/bin/import", "-display", display_, "-window", "root", png_path}), 30s);
  if (!shot) return std::unexpected(shot.error());
  // A tool that ran but failed is reported with its exit and stderr; one that could not be run at
  // all passes on run_process's own error.
  if (shot->exit.exit_code != 0) return std::unexpected(command_failure("import", *shot));
  auto ppm = run_process(command({"/usr/bin/convert", png_path, "-depth", "8", "ppm:-"}), 30s);
  if (!ppm) return std::unexpected(ppm.error());
  if (ppm->exit.exit_code != 0) return std::unexpected(command_failure("convert", *ppm));
  std::optional<Image> image = lv::test::parse_ppm(ppm->out);
  if (!image) return std::unexpected(fail("convert did not write an 8-bit PPM"));
  return std::move(*image);
}

Result<DisplayWindow> XServer::find_window(const std::string& title,
                                           std::chrono::milliseconds timeout) const {
  // A timeout and a window that never showed look the same here: both become a failure that names
  // the title.
  std::optional<DisplayWindow> window = session_->wait_for_window(title, timeout);
  if (!window) return std::unexpected(fail("no visible window titled " + title));
  return std::move(*window);
}

Result<void> XServer::close_window(const DisplayWindow& window) const {
  if (!session_->request_close(window)) return std::unexpected(fail("cannot ask to close the window"));
  return {};
}

Result<void> XServer::move_pointer(int x, int y) const {
  // With --sync, xdotool waits until the pointer has really moved before it returns.
  if (!session_->xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)})) {
    return std::unexpected(fail("xdotool could not move the pointer"));
  }
  return {};
}

Result<void> XServer::click(int x, int y) const {
  // The move's failure is returned unchanged, so the click is never sent to a stale position.
  if (auto moved = move_pointer(x, y); !moved) return moved;
  // Let the window see the pointer arrive before the press, as a person's
  // hand would.
  std::this_thread::sleep_for(300ms);
  // Presses button 1 wherever the pointer now is, which is the position set above.
  if (!session_->xdotool({"click", "1"})) return std::unexpected(fail("xdotool could not click"));
  return {};
}

BuildServer::BuildServer(std::string state_dir, std::string root)
    : state_dir_(std::move(state_dir)), root_(std::move(root)) {}

// The error is dropped because a destructor cannot report it; for a server that never started,
// stop does nothing.
BuildServer::~BuildServer() {
  (void)stop();
}

Result<void> BuildServer::start(const std::string& limit_rate) {
  // The port is compiled into the program under test, so it cannot move;
  // while another run's server (or one still going away) holds it, wait.
  SpawnOptions options = command({"/bin/bash", LV_E2E_SERVER_SCRIPT, "start", "--dir", state_dir_, "--root",
                                  root_, "--tls", LV_E2E_TLS_DIR, "--port", std::to_string(LV_E2E_PORT),
                                  "--busy-wait", std::to_string(PORT_BUSY_WAIT.count())});
  // The flag and its value go in only when a limit is given, so an empty string leaves nginx
  // unthrottled.
  if (!limit_rate.empty()) {
    options.argv.push_back("--limit-rate");
    options.argv.push_back(limit_rate);
  }
  // The run gets the busy wait plus 30 s (120 + 30 = 150 s), so the script's own wait for the port
  // ends before run_process gives up on it.
  auto out = run_process(options, PORT_BUSY_WAIT + 30s);
  if (!out) return std::unexpected(out.error());
  if (out->exit.exit_code != 0) {
    return std::unexpected(fail("nginx did not start on port " + std::to_string(LV_E2E_PORT) +
                                " (the port the test build was configured with; pick another with "
                                "-DLV_E2E_PORT=...): " +
                                out->err));
  }
  // Set only after a successful start, so a failed start leaves nothing for stop or the destructor
  // to end.
  running_ = true;
  return {};
}

Result<void> BuildServer::stop() {
  if (!running_) return {};
  // Cleared before the script runs: a stop that fails is not tried again by the destructor.
  running_ = false;
  auto out = run_process(command({"/bin/bash", LV_E2E_SERVER_SCRIPT, "stop", "--dir", state_dir_}), 30s);
  if (!out) return std::unexpected(out.error());
  if (out->exit.exit_code != 0) return std::unexpected(command_failure("build-server.sh stop", *out));
  return {};
}

std::string BuildServer::access_log() const {
  // A missing or unreadable log reads as empty, which matches no download.
  return read_file(state_dir_ + "/access.log").value_or("");
}

Scene::Scene() {
  // The build server's workers run unprivileged, as a studio's do: they
  // must pass through this folder to the served tree (home stays private).
  EXPECT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  // A constructor cannot stop the test; the failure shows as the test's own.
  EXPECT_OK(make_directory(tmp_ / "home", 0700));
  // The served tree must be readable by the unprivileged workers, unlike the home above.
  EXPECT_OK(make_directory(served_root(), 0755));
}

Result<void> Scene::publish(const std::string& sample_version, const std::string& label,
                            std::uint64_t min_size) {
  // Any value other than "1" picks the second sample.
  const std::string sample = sample_version == "1" ? LV_E2E_SAMPLE_V1 : LV_E2E_SAMPLE_V2;
  // Each call gets its own folder, release-1, release-2 and so on, so an earlier release's copy is
  // never overwritten while lv-publish reads it.
  const std::string staging = tmp_ / ("release-" + std::to_string(++publish_count_));
  if (Result<void> made = make_directory(staging); !made) return made;
  const std::string file = staging + "/lv-launcher";
  auto bytes = read_file(sample);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = lv::test::write_file(file, *bytes, 0755); !written) return written;
  // truncate runs only when min_size is above the sample's size, and it extends the file with zero
  // bytes: a 3 MB sample with min_size 8 MB becomes 8 MB, while min_size 0 never truncates.
  if (min_size > bytes->size() && truncate(file.c_str(), static_cast<off_t>(min_size)) != 0) {
    return std::unexpected(last_os_error());
  }
  // lv-publish writes the release under `label` into the served root; it has 120 s.
  auto out =
      run_process(command({LV_E2E_PUBLISH, "--version", label, "--output", served_root(), file}), 120s);
  if (!out) return std::unexpected(out.error());
  if (out->exit.exit_code != 0) return std::unexpected(command_failure("lv-publish", *out));
  return {};
}

std::string Scene::published_launcher() const {
  return served_root() + "/launcher/linux/lv-launcher";
}
std::string Scene::published_manifest() const {
  return served_root() + "/launcher/linux/manifest.json";
}

namespace {

// The pre-launcher built for these tests comes first, and the caller's arguments follow it.
std::vector<std::string> prelauncher_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{LV_E2E_PRELAUNCHER};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

Result<ChildProcess> Scene::start_prelauncher(const XServer& x, const std::vector<std::string>& args,
                                              const std::string& cwd) const {
  return start_command(x, prelauncher_argv(args), cwd);
}

Result<ChildProcess> Scene::start_command(const XServer& x, const std::vector<std::string>& argv,
                                          const std::string& cwd) const {
  // Only DISPLAY is set for X; start_on adds the rest.
  return start_on({{"DISPLAY", x.display()}}, argv, cwd);
}

Result<ChildProcess> Scene::start_prelauncher_on(const lv::test::EnvChanges& display,
                                                 const std::vector<std::string>& args) const {
  return start_on(display, prelauncher_argv(args), "");
}

Result<ChildProcess> Scene::start_on(const lv::test::EnvChanges& display,
                                     const std::vector<std::string>& argv, const std::string& cwd) const {
  lv::test::EnvChanges env = display;
  env.insert({{"XDG_DATA_HOME", data_home()},
              {"HOME", tmp_ / "home"},
              {"LV_SAMPLE_LAUNCHER_REPORT", report_path()}});
  // The loopback server must be reached directly whatever the caller's setup.
  SpawnOptions options = command(argv, lv::test::without_proxies(std::move(env)));
  // An empty cwd means the scene's own folder.
  options.cwd = cwd.empty() ? dir() : cwd;
  // stdout and stderr share one file, so prelauncher_output shows both streams in a single log.
  options.stdout_file = tmp_ / "prelauncher.out";
  options.stderr_file = tmp_ / "prelauncher.out";
  return ChildProcess::spawn(options);
}

std::string Scene::prelauncher_output() const {
  // Empty until the child has written something.
  return read_file(tmp_ / "prelauncher.out").value_or("");
}

std::optional<LauncherReport> Scene::launcher_report() const {
  auto text = read_file(report_path());
  // A report that has not been written yet gives nullopt, the same as one that does not parse.
  if (!text) return std::nullopt;
  return lv::test::parse_launcher_report(*text);
}

std::optional<LauncherReport> Scene::wait_for_report(std::chrono::milliseconds timeout) const {
  return wait_for_launcher_report(report_path(), timeout);
}

void expect_launcher_started(const Scene& scene, const std::string& version) {
  const std::optional<LauncherReport> report = scene.wait_for_report();
  // ASSERT_TRUE returns only from this helper: the version check is skipped, but the calling test
  // goes on.
  ASSERT_TRUE(report.has_value()) << "the launcher did not start; output:\n" << scene.prelauncher_output();
  EXPECT_EQ(report->version, version);
}

std::string Scene::screenshot_path(const std::string& label) const {
  // Kept across runs: only a failure other than "already there" is one.
  if (::mkdir(LV_E2E_SCREENSHOT_DIR, 0755) != 0 && errno != EEXIST) {
    ADD_FAILURE() << "cannot make " << LV_E2E_SCREENSHOT_DIR << ": " << os_error_description(errno);
  }
  // For example, "Suite.Name-hung.png" for the label "hung".
  return std::string(LV_E2E_SCREENSHOT_DIR) + "/" + current_test_name() + "-" + label + ".png";
}

lv::test::ExitInfo wait_for_end(const XServer& x, const Scene& scene, Result<ChildProcess> child,
                                std::chrono::milliseconds timeout) {
  // A child that could not be spawned fails the test with its spawn error and gives a default
  // ExitInfo.
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return {};
  }
  auto exit = child->wait_for(timeout);
  if (!exit) {
    (void)x.screenshot(scene.screenshot_path("hung"));
    ADD_FAILURE() << "the pre-launcher did not end; output:\n" << scene.prelauncher_output();
    return {};
  }
  return *exit;
}

bool has_launcher_download(const std::string& access_log, int status) {
  // Matches a GET request line of the access log for a 64-hex digest path, the fixed name, or a
  // patch between two digests, followed by the status and a space, e.g. "GET
  // /launcher/linux/lv-launcher HTTP/1.1" 200 for status 200.
  const std::regex request(
      "\"GET /launcher/linux/(sha256/[0-9a-f]{64}|lv-launcher|patch/[0-9a-f]{64}/[0-9a-f]{64}\\.zst) "
      "HTTP/1\\.1\" " +
      std::to_string(status) + " ");
  // Searches the whole log, so any one matching request anywhere is enough.
  return std::regex_search(access_log, request);
}

}  // namespace lv::test
