#include "worker/update_worker.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "install/event_log.hpp"
#include "worker/update_sequence.hpp"

namespace lv {

void init_worker_globals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      // Every request then fails and reports it through the status.
      std::fprintf(stderr, "network set-up failed: %s\n", curl_easy_strerror(rc));
    }
  });
}

// The worker makes blocking transfers and file calls itself, so it starts no
// thread of its own; libcurl resolves names on a helper thread that it joins
// before each transfer returns (numeric addresses need none).
namespace {

// The one line the player reads when the run ended in something unforeseen.
std::string unforeseen_failure_text() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "Update failed: out of memory";
  } catch (const std::exception& e) {
    return std::string("Update failed: ") + e.what();
  } catch (...) {
    return "Update failed: unexpected error";
  }
}

}  // namespace

// The thread's own copies of the paths and handles, moved in by the caller.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void run_worker(InstallPaths paths, StatusHandle status, RepaintHandle repaint,
                const WorkerSettings& settings) {
  try {
    if (settings.before_update) {
      settings.before_update();
    }
    run_update_sequence(paths, status, repaint, settings);
  } catch (...) {
    // Unforeseen (out of memory, a bug): the run ends as any failed run
    // does, with its message and "Retry", never with the window left on
    // "Checking for updates..." and no way on. A worker that cannot even
    // say so has nothing left to try.
    try {
      const std::string text = unforeseen_failure_text();
      log_event(paths.install_dir, "failed: " + text);
      set_status(status, repaint, Failed{text});
    } catch (...) {
      std::fputs("update worker stopped: out of memory\n", stderr);
    }
  }
}

}  // namespace lv
