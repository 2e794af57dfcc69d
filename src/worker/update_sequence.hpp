#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "files/install_paths.hpp"
#include "files/launcher_manifest.hpp"
#include "status/update_status.hpp"
#include "worker/http_client.hpp"
#include "worker/update_worker.hpp"

namespace lv {

inline constexpr std::string_view PLATFORM_NAME = "linux";

// Far above any real manifest (a few hundred bytes); a server that sends
// more is broken or hostile, and must not fill the memory.
inline constexpr std::size_t MANIFEST_BODY_CAP = std::size_t{1} << 20;

// "{base_url}/launcher/linux/manifest.json".
[[nodiscard]] std::string manifest_url(std::string_view base_url);

// GET the manifest and decode it. Failures carry the client's wording;
// a body over the cap or one that does not decode is
// "error decoding response body".
[[nodiscard]] Result<LauncherManifest> fetch_manifest(HttpClient& client, std::string_view base_url,
                                                      const HttpLimits& limits);

// One run: fetch the manifest, update the launcher when needed, start it.
// The decision and the update run under the install directory's lock, so
// pre-launchers started together take turns and never write the same files.
// Every outcome is reported through `status`. After a successful start it
// calls `settings.on_launched` (the program ends the process there);
// otherwise it returns after writing Failed, its last write.
void run_update_sequence(const InstallPaths& paths, const StatusHandle& status, const RepaintHandle& repaint,
                         const WorkerSettings& settings);

}  // namespace lv
