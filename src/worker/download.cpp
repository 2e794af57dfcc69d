#include "worker/download.hpp"

#include <chrono>
#include <optional>

#include "formats/server_layout.hpp"
#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"
#include "install/launcher_swap.hpp"
#include "install/local_state.hpp"
#include "worker/launcher_file_sink.hpp"

namespace lv {

Result<void> download_and_install(HttpClient& client, std::string_view base_url, std::string_view install_dir,
                                  const LauncherManifest& manifest, const StatusHandle& status,
                                  const RepaintHandle& repaint) {
  const std::string tmp = launcher_tmp_path(install_dir);
  const std::uint64_t total = manifest.size;

  // The temporary file sits beside the launcher: one file system, so the
  // rename below replaces the launcher atomically.
  LauncherFileSink sink(tmp, [&](std::uint64_t downloaded) {
    const float progress = static_cast<float>(downloaded) / static_cast<float>(total);
    set_status(status, repaint, Downloading{progress, downloaded, total});
  });
  // No more than the manifest's size is ever written: the manifest is what
  // was asked for, and a body past it cannot be the launcher it describes.
  const auto fetch = [&](const std::string& url) {
    return client.get(url, sink, std::chrono::milliseconds::zero(), total);
  };
  // The release's own URL first: its bytes never change, so no cache between
  // here and the server can hand over another release's launcher under it.
  // A server without digest-named files answers that it has no such file
  // (before any byte reaches the sink), and the fixed name serves as before.
  const std::optional<std::string> digest_url = digest_launcher_url(base_url, manifest.sha256);
  Result<void> got = digest_url ? fetch(*digest_url) : std::unexpected(fail("no digest-named URL"));
  if (!digest_url || (!got && digest_file_missing(got.error()))) {
    got = fetch(launcher_download_url(base_url));
  }
  if (!got) {
    return std::unexpected(std::move(got.error()));
  }
  if (Result<void> s = sink.finish(); !s) {
    return s;
  }

  // The digest of the bytes as they went into the file, taken while they
  // passed: reading a whole launcher back would cost as much again as
  // writing it. The file is flushed, so what will run is what was checked.
  Result<std::string> digest = sink.sha256_hex();
  if (!digest) {
    return std::unexpected(std::move(digest.error()));
  }
  if (*digest != manifest.sha256) {
    if (Result<void> removed = clear_name(tmp); !removed) {
      return removed;
    }
    return std::unexpected(fail("Hash mismatch: expected " + manifest.sha256 + ", got " + *digest));
  }

  if (Result<void> s = swap_in_launcher(install_dir); !s) {
    return s;
  }
  // The launcher is executable already: its mode was set on the descriptor
  // it was written through, before it was flushed and renamed into place.
  return save_local_state(install_dir, manifest.version);
}

}  // namespace lv
