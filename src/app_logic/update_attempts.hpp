#pragma once

#include <functional>

#include "core/failure.hpp"
#include "install/install_paths.hpp"
#include "status/update_status.hpp"

namespace lv {

// The body of one update worker thread. It owns its copies of the paths and
// the two handles; the program passes run_worker, tests pass scripted fakes.
using WorkerEntry = std::function<void(InstallPaths, StatusHandle, RepaintHandle)>;

// The part of the application object that starts update workers, apart from
// the window so that it builds (and is tested under ThreadSanitizer) without
// GL: one worker per attempt, and "Retry" to begin the next attempt.
class UpdateAttempts {
 public:
  UpdateAttempts(InstallPaths install_paths, StatusHandle status_handle, WorkerEntry worker_entry);

  // Starts one detached worker thread when none has been started for the
  // current attempt. The attempt counts as started before the thread does,
  // so however the start goes no later frame repeats it. Fails only when the system
  // refuses the thread.
  [[nodiscard]] Result<void> start_check(const RepaintHandle& repaint);

  // "Retry": back to Checking (without a repaint request; the toolkit draws
  // the next frame after input anyway) and let the next frame start a worker.
  void retry();

  // Where every worker of these attempts installs.
  [[nodiscard]] const InstallPaths& paths() const { return paths_; }
  // The record every worker of these attempts writes.
  [[nodiscard]] const StatusHandle& status() const { return status_; }
  // Whether the current attempt's worker has been started.
  [[nodiscard]] bool started() const { return started_; }

 private:
  InstallPaths paths_;   // resolved once; never changes
  StatusHandle status_;  // shared with every worker
  WorkerEntry worker_entry_;
  bool started_ = false;
};

}  // namespace lv
