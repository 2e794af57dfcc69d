#pragma once

#include <string>

#include "app/status_app.hpp"

namespace lv {

// The process after its settings: resolves the install directory, starts the
// first worker (`worker_entry`), then opens the "Lumenvale" window, which
// stays off screen until there is something to show. Returns the process
// exit status:
// - 0 when the window was closed;
// - with no display named in the environment, 1 after one "Error: ..." line
//   on standard error, and nothing else done;
// - when a display is named but no window can be made, one "Error: ..." line,
//   then the worker's attempt ends it: 0 when it did not fail, 1 after the
//   failure's message on standard error.
// A launcher started ends the process from the worker (status 0). A fatal
// start-up failure ends the process inside with EXIT_FATAL.
// `start_details` goes at the end of the log's start line (whom the build
// talks to and trusts).
[[nodiscard]] int run_prelauncher(WorkerEntry worker_entry, std::string start_details = {});

}  // namespace lv
