#pragma once

#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "formats/launcher_manifest.hpp"
#include "status/update_status.hpp"
#include "worker/http_client.hpp"

namespace lv {

// Downloads the launcher the manifest describes into lv-launcher.tmp (one
// Downloading status per chunk), checks its digest, puts it in place as
// lv-launcher (mode 0755) and records the manifest's version. The failure's
// message is what follows "Download failed: ".
//
// At every instant an installed launcher stays reachable as a complete
// executable: the new file is made executable and flushed before one rename
// puts it over the old one, which meanwhile stays linked as lv-launcher.old.
// The state file names the new version only once the new file is in place.
[[nodiscard]] Result<void> download_and_install(HttpClient& client, std::string_view base_url,
                                          std::string_view install_dir, const LauncherManifest& manifest,
                                          const StatusHandle& status, const RepaintHandle& repaint);

}  // namespace lv
