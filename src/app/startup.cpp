#include "app/startup.hpp"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <semaphore>
#include <string>
#include <string_view>
#include <variant>

#include "app/app_id.hpp"
#include "app/build_id.hpp"
#include "app/display_platform.hpp"
#include "app/status_app.hpp"
#include "app/version.hpp"
#include "app/window_shell.hpp"
#include "app_logic/layout.hpp"
#include "app_logic/repaint_waker.hpp"
#include "install/event_log.hpp"
#include "install/install_dir_guard.hpp"

namespace lv {

namespace {

// "start: ..." for the log: the program's version and build, the machine and
// the display it was given, and whom the build talks to and trusts: what
// support asks first.
std::string start_event_text(const std::string& details) {
  utsname host{};
  const bool named = ::uname(&host) == 0;
  const auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): main thread, before any worker
    return v == nullptr ? "(unset)" : v;
  };
  return std::string("start: lv-prelauncher v") + LV_PRELAUNCHER_VERSION +
         " (build " LV_PRELAUNCHER_BUILD_LABEL ", commit " LV_PRELAUNCHER_COMMIT "), " +
         (named ? std::string(host.sysname) + " " + host.release + " " + host.machine : "unknown system") +
         ", WAYLAND_DISPLAY=" + env("WAYLAND_DISPLAY") + ", DISPLAY=" + env("DISPLAY") +
         ", XDG_SESSION_TYPE=" + env("XDG_SESSION_TYPE") + (details.empty() ? "" : ", " + details);
}

// Without a window the worker still finishes the attempt: a launcher
// started ends the process (status 0) from the worker; otherwise the
// attempt's end decides, and a failure is said on standard error.
int finish_without_window(const StatusApp& app, std::counting_semaphore<>& attempt_ended) {
  attempt_ended.acquire();
  const UpdateStatus end = snapshot(app.status());
  if (const auto* failed = std::get_if<Failed>(&end)) {
    std::fputs((failed->message + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace

int run_prelauncher(WorkerEntry worker_entry, std::string start_details) {
  WindowOptions options;
  options.title = std::string(APP_NAME);
  options.app_id = std::string(APP_ID);
  options.icon = true;
  options.width_points = WINDOW_WIDTH;
  options.height_points = WINDOW_HEIGHT;
  options.resizable = false;

  choose_display_platform();
  if (!display_named()) {
    // No display to show anything on: nothing is done but to say so, in the
    // toolkit's own words.
    if (Result<void> toolkit = check_toolkit_starts(); !toolkit) {
      std::fputs(("Error: " + toolkit.error().message + "\n").c_str(), stderr);
      return 1;
    }
  }

  // The worker starts first and never waits for the window: most starts
  // are over (the launcher started) before a window would be worth showing,
  // and the toolkit's start-up costs them nothing.
  const auto attempt_ended = std::make_shared<std::counting_semaphore<>>(0);
  Result<std::unique_ptr<StatusApp>> app = create_status_app(
      [details = std::move(start_details)] {
        Result<InstallPaths> paths = resolve_install_dir();
        // A directory of another user's is refused by the run; its log is
        // not ours to write either.
        if (paths && may_write_into(paths->install_dir)) {
          log_event(paths->install_dir, start_event_text(details));
        }
        return paths;
      },
      [entry = std::move(worker_entry), attempt_ended](InstallPaths paths, StatusHandle status,
                                                       RepaintHandle repaint) {
        struct Ended {
          std::counting_semaphore<>& ended;
          ~Ended() { ended.release(); }
        } const ended{*attempt_ended};
        entry(std::move(paths), std::move(status), std::move(repaint));
      });
  if (!app) {
    // Nothing to show without an install directory.
    stop_program(app.error().message);
  }
  // A lost display ends the process where Xlib meets it; its line goes to
  // the log first, as the window's other failures do.
  options.on_display_lost = [dir = (*app)->paths().install_dir](std::string_view message) {
    log_event(dir, "window: failed: " + std::string(message));
  };
  const auto waker = std::make_shared<RepaintWaker>();
  if (Result<void> s = (*app)->start_check(make_repaint_handle(waker)); !s) {
    stop_program(s.error().message);
  }

  const Result<void> shell = run_window_shell(options, **app, waker);
  if (shell) {
    log_event((*app)->paths().install_dir, "window: closed by the player");
    return 0;
  }
  // The window's own failure goes to the log too: it is what support sees.
  log_event((*app)->paths().install_dir, "window: failed: " + describe_chain(shell.error()));
  std::fputs(("Error: " + shell.error().message + "\n").c_str(), stderr);
  // A display was named, but no window could be made on it (no GLX and no
  // EGL, no usable GL library): the player can still play.
  return finish_without_window(**app, *attempt_ended);
}

}  // namespace lv
