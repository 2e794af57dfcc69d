// The window's life around the window manager and the display server: a
// window manager that never maps the window, one that comes later, and an X
// server or a Wayland compositor that goes away under a running window. The real window shell, driven by
// window_harness with a scripted fake worker.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/palette.hpp"
#include "core/unique_fd.hpp"
#include "support/harness_fixture.hpp"
#include "support/wayland_session.hpp"
#include "support/x_session.hpp"

namespace lv::test {
namespace {

using namespace std::chrono_literals;

// CPU time (user + system) the process has used so far, from /proc.
double cpu_seconds(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The command name in parentheses may hold spaces: count fields after it.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) {
      ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What every run of the harness here reads: the record of its workers and
// the program's log.
class HarnessRun : public HarnessFixture {
 protected:
  // Waits until the scripted worker numbered `run` has started.
  bool worker_started(int run, std::chrono::milliseconds timeout = LONG_WAIT) {
    const std::string line = "start " + std::to_string(run) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (file_text("record").find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The program's own log (XDG_DATA_HOME is the folder's "data").
  [[nodiscard]] std::string log_text() const { return file_text("data/lumenvale/prelauncher.log"); }
  // "] window: ...\n" as this harness process logs it.
  [[nodiscard]] std::string logged(const std::string& event) const {
    return "[" + std::to_string(harness_.pid()) + "] window: " + event + "\n";
  }
  void forget_log() const { ASSERT_EQ(std::remove(dir_.file("data/lumenvale/prelauncher.log").c_str()), 0); }
  // Ready for the next case's run in the same folder.
  void forget_run() const {
    ASSERT_EQ(std::remove(dir_.file("record").c_str()), 0);
    ASSERT_EQ(std::remove(dir_.file("stderr").c_str()), 0);
    forget_log();
  }

  // Whether the window was drawn at least once: the heading is there.
  static bool drawn(DisplaySession& session, const DisplayWindow& window) {
    const auto heading = [](const Image& i) {
      return find_text(i, COLOR_TEXT, 0, 80, i.width, 125).has_value();
    };
    const std::optional<Image> image = session.wait_for_image(window, heading, LONG_WAIT);
    return image && heading(*image);
  }
};

class WindowStart : public HarnessRun {
 protected:
  void start_x(WindowManager wm) {
    x_ = XSession::start(wm);
    ASSERT_NE(x_, nullptr) << "cannot start Xvfb and its window manager";
  }

  void launch(const std::string& script) {
    start_harness(script, {{"WAYLAND_DISPLAY", std::nullopt}, {"DISPLAY", x_->display_name()}});
  }

  bool map_request_swallowed() {
    const auto deadline = std::chrono::steady_clock::now() + LONG_WAIT;
    while (x_->window_manager_output().find("map-request Lumenvale") == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::unique_ptr<XSession> x_;
};

// A download whose progress changes every 2 ms, for a minute or more: the
// worker's repaint requests keep coming.
std::string repainting_script() {
  std::string script = "1 checking\n";
  for (int i = 1; i <= 3000; ++i) {
    script += "1 downloading 0.5 " + std::to_string(i) + " 6000\n1 sleep 2\n";
  }
  return script;
}

bool shows_failure_with_retry(const Image& image) {
  const auto title = find_text(image, COLOR_ERROR, 0, 140, image.width, 180);
  const auto button = find_colour(image, COLOR_ACCENT, 0, 150, image.width, image.height);
  return title && title->count >= 10 && button && button->right - button->left >= 96 &&
         button->bottom - button->top >= 34;
}

// Whichever window manager comes first, the worker starts in the first frame
// and the window stays nearly idle while it is not on screen; a window
// manager that comes later shows the window with the current status, and
// Retry and closing work in it as ever.
TEST_F(WindowStart, WorkerRunsBeforeAnyWindowManagerMapsTheWindowAndALaterOneShowsIt) {
  for (const LateWindowManagerCase& c : LATE_WINDOW_MANAGER_CASES) {
    SCOPED_TRACE(c.name);
    start_x(c.first);
    launch(
        "1 checking\n"
        "1 wait " +
        dir_.file("go1") +
        "\n"
        "1 failed Cannot reach update server: Connection refused (os error 111)\n"
        "2 hold\n");
    ASSERT_TRUE(worker_started(1)) << "no worker started";

    if (c.first == WindowManager::hung) {
      ASSERT_TRUE(map_request_swallowed()) << x_->window_manager_output();
      EXPECT_FALSE(x_->wait_for_window("Lumenvale", 1s).has_value())
          << "mapped without a window manager's leave";
      // The spinner's state, on no screen: no frames, no spinning.
      const double before = cpu_seconds(harness_.pid());
      std::this_thread::sleep_for(3s);
      const double used = cpu_seconds(harness_.pid()) - before;
      EXPECT_LT(used, 0.1) << "the hidden window used " << used << " s of CPU in 3 s";
    }

    go(1);
    ASSERT_TRUE(x_->start_window_manager(WindowManager::openbox));
    const std::optional<DisplayWindow> window = x_->wait_for_window("Lumenvale", LONG_WAIT);
    ASSERT_TRUE(window.has_value()) << "the window did not appear under the window manager that came later";
    ASSERT_TRUE(x_->wait_until_managed(static_cast<unsigned long>(window->id), LONG_WAIT))
        << "the window manager did not take the window";
    const std::optional<Image> failed = x_->wait_for_image(*window, shows_failure_with_retry, LONG_WAIT);
    ASSERT_TRUE(failed.has_value());
    ASSERT_TRUE(shows_failure_with_retry(*failed)) << "the window does not show the failure and Retry";

    const auto button = find_colour(*failed, COLOR_ACCENT, 0, 150, failed->width, failed->height);
    ASSERT_TRUE(button.has_value());
    ASSERT_TRUE(x_->click(*window, (button->left + button->right) / 2, (button->top + button->bottom) / 2));
    EXPECT_TRUE(worker_started(2)) << "Retry started no worker";

    ASSERT_TRUE(x_->request_close(*window));
    const std::optional<ExitInfo> status = harness_.wait_for(LONG_WAIT);
    ASSERT_TRUE(status.has_value()) << "closing the window did not end the program";
    EXPECT_TRUE(status->exited(0)) << describe(*status);
    // Support reads both in the log, in the order they happened.
    const std::string log = log_text();
    const std::size_t retry = log.find(logged("Retry"));
    EXPECT_NE(retry, std::string::npos) << log;
    EXPECT_NE(log.find(logged("closed by the player"), retry == std::string::npos ? 0 : retry),
              std::string::npos)
        << log;

    harness_.kill_and_reap();
    x_.reset();
    ASSERT_EQ(std::remove(dir_.file("record").c_str()), 0);
    ASSERT_EQ(std::remove(dir_.file("go1").c_str()), 0);
    forget_log();
  }
}

// The X server going away (killed, or the session ended) ends the program
// with one "Error: " line and status 1, whatever the window was doing: the
// main thread waiting for events or drawing, or the worker's repaint request
// being the first to meet the lost connection.
TEST_F(WindowStart, LosingTheDisplayPrintsOneErrorLineAndExitsOne) {
  const std::string repainting = repainting_script();
  struct Case {
    const char* name;
    WindowManager wm;
    std::string script;
  };
  const Case cases[] = {
      {"waiting for events (failure shown)", WindowManager::openbox,
       "1 failed Cannot reach update server: Connection refused (os error 111)\n"},
      {"drawing (spinner)", WindowManager::openbox, "1 checking\n1 hold\n"},
      {"worker repainting (download)", WindowManager::openbox, repainting},
      {"window never mapped (hung window manager)", WindowManager::hung, "1 checking\n1 hold\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_x(c.wm);
    launch(c.script);
    ASSERT_TRUE(worker_started(1));
    if (c.wm == WindowManager::hung) {
      ASSERT_TRUE(map_request_swallowed());
    } else {
      const std::optional<DisplayWindow> window = x_->wait_for_window("Lumenvale", LONG_WAIT);
      ASSERT_TRUE(window.has_value());
      ASSERT_TRUE(drawn(*x_, *window));
    }
    std::this_thread::sleep_for(300ms);

    x_->kill_server();
    const std::optional<ExitInfo> status = harness_.wait_for(LONG_WAIT);
    ASSERT_TRUE(status.has_value()) << "the program outlived its display";
    EXPECT_TRUE(status->exited(1)) << describe(*status);
    const std::string err = harness_errors();
    const std::string lost = "lost the connection to the display " + x_->display_name();
    EXPECT_EQ(err, "Error: " + lost + "\n");
    // The same words in the log, for support: standard error is seldom kept.
    EXPECT_NE(log_text().find(logged("failed: " + lost)), std::string::npos) << log_text();

    x_.reset();
    forget_run();
  }
}

// Whether the main thread of `pid` waits in GLFW's event loop with no time
// limit (glfwWaitEvents: poll over the display and GLFW's own timers, no
// timeout) within `timeout`: past its start, with nothing to do. Its other
// waits (libwayland's round trips, the context's) poll one descriptor.
bool waits_for_events(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // "NUMBER ARG1 ARG2 ARG3 ..." (the arguments in hexadecimal) while
    // blocked in a system call.
    std::istringstream fields(read_file("/proc/" + std::to_string(pid) + "/syscall").value_or(""));
    long number = -1;
    std::string fds;
    std::string count;
    std::string wait;
    if (fields >> number >> fds >> count >> wait && std::stoul(count, nullptr, 16) > 1) {
      const unsigned long limit = std::stoul(wait, nullptr, 16);
#ifdef SYS_poll
      // poll's timeout is an int: -1 for none.
      if (number == SYS_poll && static_cast<std::int32_t>(limit) == -1) {
        return true;
      }
#endif
      // Where the C library's poll is ppoll (no poll system call): no timespec.
      if (number == SYS_ppoll && limit == 0) {
        return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A connection to the Wayland socket at `path`, as a compositor hands one to
// a client it starts (WAYLAND_SOCKET); empty when it cannot be made.
UniqueFd connect_to(const std::string& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fd || path.size() >= sizeof address.sun_path) {
    return {};
  }
  path.copy(address.sun_path, path.size());
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return fd;
}

class WaylandStart : public HarnessRun {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> reason = WaylandSession::unavailable()) {
      GTEST_SKIP() << "no Wayland session here: " << *reason;
    }
  }

  std::unique_ptr<WaylandSession> wayland_;
};

// The compositor going away (it crashed, or the session ended) ends the
// program as a lost X server does: one "Error: " line naming the display,
// status 1, the same words in the log and never "closed by the player",
// whatever the window was doing; while a compositor that asks the window to
// close still ends it with status 0 as the player's close.
TEST_F(WaylandStart, LosingTheCompositorPrintsOneErrorLineAndExitsOne) {
  enum class End { compositor_ends, compositor_crashes, player_closes };
  struct Case {
    const char* name;
    std::string script;
    bool on_screen;
    End end;
    // Connected through a socket handed over (WAYLAND_SOCKET), which has no
    // name, rather than to the display named in WAYLAND_DISPLAY.
    bool socket_handed_over = false;
  };
  const Case cases[] = {
      {"waiting for events (failure shown)",
       "1 failed Cannot reach update server: Connection refused (os error 111)\n", true,
       End::compositor_ends},
      {"drawing (spinner)", "1 checking\n1 hold\n", true, End::compositor_crashes},
      {"worker repainting (download)", repainting_script(), true, End::compositor_ends},
      {"window never on screen (launching)", "1 launching\n1 hold\n", false, End::compositor_crashes},
      {"connected through a socket handed over", "1 checking\n1 hold\n", true, End::compositor_ends, true},
      {"the player closes it", "1 checking\n1 hold\n", true, End::player_closes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    wayland_ = WaylandSession::start(1, &log);
    ASSERT_NE(wayland_, nullptr) << "cannot start the compositor:\n" << log;
    EnvChanges env = wayland_->client_env();
    std::string lost = "lost the connection to the display";
    if (c.socket_handed_over) {
      constexpr int HANDED_FD = 7;
      const UniqueFd connection = connect_to(*env.at("XDG_RUNTIME_DIR") + "/" + wayland_->display_name());
      ASSERT_TRUE(connection) << "cannot connect to the compositor";
      env["WAYLAND_SOCKET"] = std::to_string(HANDED_FD);
      start_harness(c.script, env, {{connection.get(), HANDED_FD}});
    } else {
      lost += " " + wayland_->display_name();
      start_harness(c.script, env);
    }
    ASSERT_TRUE(worker_started(1));
    std::optional<DisplayWindow> window;
    if (c.on_screen) {
      window = wayland_->wait_for_window("Lumenvale", LONG_WAIT);
      ASSERT_TRUE(window.has_value());
      ASSERT_TRUE(drawn(*wayland_, *window));
    } else {
      ASSERT_TRUE(waits_for_events(harness_.pid(), LONG_WAIT)) << "the window never settled off screen";
    }

    if (c.end == End::player_closes) {
      ASSERT_TRUE(wayland_->request_close(*window));
    } else {
      wayland_->kill_compositor(c.end == End::compositor_crashes);
    }
    const std::optional<ExitInfo> status = harness_.wait_for(LONG_WAIT);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    const std::string text = log_text();
    if (c.end == End::player_closes) {
      EXPECT_TRUE(status->exited(0)) << describe(*status);
      EXPECT_EQ(harness_errors(), "");
      EXPECT_NE(text.find(logged("closed by the player")), std::string::npos) << text;
      EXPECT_EQ(text.find("[" + std::to_string(harness_.pid()) + "] window: failed"), std::string::npos)
          << text;
    } else {
      EXPECT_TRUE(status->exited(1)) << describe(*status);
      EXPECT_EQ(harness_errors(), "Error: " + lost + "\n");
      EXPECT_NE(text.find(logged("failed: " + lost)), std::string::npos) << text;
      EXPECT_EQ(text.find(logged("closed by the player")), std::string::npos) << text;
    }

    wayland_.reset();
    forget_run();
  }
}

// A display that is named but answers nothing (an X server gone before the
// program started): the window's failure goes to standard error and to the
// log in the same words, and the update runs on without a window; its own
// failure follows on standard error and ends the program with status 1.
TEST_F(WindowStart, AWindowThatCannotStartIsLoggedAndTheUpdateRunsOn) {
  // A display number with no server: neither its socket file nor the
  // abstract socket Xlib tries first.
  const std::string sockets = read_file("/proc/net/unix").value_or("");
  int number = 4242;
  while (path_exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
         sockets.find("@/tmp/.X11-unix/X" + std::to_string(number) + "\n") != std::string::npos) {
    ++number;
  }
  const std::string display = ":" + std::to_string(number);
  start_harness("1 failed Cannot reach update server: Connection refused (os error 111)\n",
                {{"WAYLAND_DISPLAY", std::nullopt}, {"DISPLAY", display}});
  const std::optional<int> status = exit_status();
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(worker_starts(), std::vector<std::string>{"start 1"});

  const std::vector<std::string> err = lines_of(harness_errors());
  ASSERT_EQ(err.size(), 2U) << harness_errors();
  const std::string prefix = "Error: Cannot start GLFW: ";
  ASSERT_EQ(err[0].rfind(prefix, 0), 0U) << err[0];
  EXPECT_NE(err[0].find(display), std::string::npos) << err[0];
  EXPECT_EQ(err[1], "Cannot reach update server: Connection refused (os error 111)");
  const std::string log = log_text();
  EXPECT_NE(log.find(logged("failed: " + err[0].substr(7))), std::string::npos) << log;
  EXPECT_EQ(log.find(logged("closed by the player")), std::string::npos) << log;
}

}  // namespace
}  // namespace lv::test
