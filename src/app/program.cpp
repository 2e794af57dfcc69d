#include "app/program.hpp"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app_id.hpp"
#include "app/display_platform.hpp"
#include "app/layout.hpp"
#include "app/version.hpp"
#include "app/window_shell.hpp"
#include "install/event_log.hpp"

namespace lv {

namespace {

// "start: ..." for the log: the program's version, the machine and the
// display it was given, what support asks first.
std::string start_event_text() {
  utsname host{};
  const bool named = ::uname(&host) == 0;
  const auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): main thread, before any worker
    return v == nullptr ? "(unset)" : v;
  };
  return std::string("start: lv-prelauncher v") + LV_PRELAUNCHER_VERSION + ", " +
         (named ? std::string(host.sysname) + " " + host.release + " " + host.machine : "unknown system") +
         ", WAYLAND_DISPLAY=" + env("WAYLAND_DISPLAY") + ", DISPLAY=" + env("DISPLAY") +
         ", XDG_SESSION_TYPE=" + env("XDG_SESSION_TYPE");
}

}  // namespace

int run_prelauncher(WorkerEntry worker_entry) {
  WindowOptions options;
  options.title = std::string(APP_NAME);
  options.app_id = std::string(APP_ID);
  options.icon = true;
  options.width_points = WINDOW_WIDTH;
  options.height_points = WINDOW_HEIGHT;
  options.resizable = false;

  choose_display_platform();
  const Result<void> shell =
      run_window_shell(options, [&](const CreationContext&) -> std::unique_ptr<ShellApp> {
        Result<std::unique_ptr<PrelauncherApp>> app = create_prelauncher_app(
            [] {
              Result<InstallPaths> paths = resolve_install_dir();
              if (paths) {
                log_event(paths->install_dir, start_event_text());
              }
              return paths;
            },
            std::move(worker_entry));
        if (!app) {
          // Nothing to show without an install directory; the window goes with
          // the process.
          stop_program(app.error().message);
        }
        return std::move(*app);
      });
  if (!shell) {
    std::fputs(("Error: " + shell.error().message + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace lv
