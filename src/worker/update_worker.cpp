#include "worker/update_worker.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <exception>
#include <mutex>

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
void run_worker(InstallPaths paths, StatusHandle status, RepaintHandle repaint,
                const WorkerSettings& settings) {
  try {
    run_update_sequence(paths, status, repaint, settings);
  } catch (const std::exception& e) {
    // Unforeseen (out of memory): end this thread only; the window goes on.
    std::fprintf(stderr, "update worker stopped: %s\n", e.what());
  }
}

}  // namespace lv
