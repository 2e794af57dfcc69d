#include "app/program.hpp"

#include <cstdio>
#include <string>

#include "app/app_id.hpp"
#include "app/display_platform.hpp"
#include "app/layout.hpp"
#include "app/window_shell.hpp"

namespace lv {

int run_prelauncher(WorkerEntry worker_entry) {
  WindowOptions options;
  options.title = std::string(APP_NAME);
  options.app_id = std::string(APP_ID);
  options.icon = true;
  options.width_points = WINDOW_WIDTH;
  options.height_points = WINDOW_HEIGHT;
  options.resizable = false;

  choose_display_platform();
  const Result<void> shell = run_window_shell(options, [&](const CreationContext&) -> std::unique_ptr<ShellApp> {
    Result<std::unique_ptr<PrelauncherApp>> app =
        create_prelauncher_app([] { return resolve_install_dir(); }, std::move(worker_entry));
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
