#pragma once

#include "app/prelauncher_app.hpp"

namespace lv {

// Opens the "Lumenvale" window with the application driving `worker_entry`
// and returns the process exit status: 0 when the window was closed, 1 (after
// one "Error: ..." line on standard error) when the window shell failed. A
// fatal start-up failure ends the process inside with EXIT_FATAL.
[[nodiscard]] int run_prelauncher(WorkerEntry worker_entry);

}  // namespace lv
