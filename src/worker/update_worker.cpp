#include "worker/update_worker.hpp"

namespace lv {

void init_worker_globals() {}

// Placeholder until the update sequence lands: reports that updating is not
// available so the window's failure path can be exercised.
void run_worker(InstallPaths /*paths*/, StatusHandle status, RepaintHandle repaint,
                const WorkerSettings& /*settings*/) {
  set_status(status, repaint, Failed{"Cannot reach update server: updater not built yet"});
}

}  // namespace lv
