#pragma once

#include "install/install_paths.hpp"
#include "status/update_status.hpp"
#include "worker/worker_settings.hpp"

namespace lv {

// Process-wide set-up of the network stack (curl_global_init). Call once on
// the main thread before the first worker starts.
void init_worker_globals();

// The whole body of one update worker thread: runs the update sequence to its
// end. Returns only when the run ended without handing over (status Failed),
// leaving no thread of its own behind. Nothing thrown escapes it: whatever
// was thrown (out of memory, a bug) ends the run in Failed with one line
// ("Update failed: ..."), so "Retry" and closing the window still work.
void run_worker(InstallPaths paths, StatusHandle status, RepaintHandle repaint,
                const WorkerSettings& settings);

}  // namespace lv
