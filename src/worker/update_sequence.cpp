#include "worker/update_sequence.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "files/install_paths.hpp"
#include "files/local_state.hpp"
#include "launch/start_launcher.hpp"
#include "worker/download.hpp"
#include "worker/install_lock.hpp"

namespace lv {

namespace {

void hand_over(const InstallPaths& paths, const StatusHandle& status, const RepaintHandle& repaint,
               const WorkerSettings& settings) {
  set_status(status, repaint, Launching{});
  if (Status s = start_launcher(paths.install_dir, settings.launcher_args); !s) {
    set_status(status, repaint, Failed{"Failed to launch: " + s.error().message});
    return;
  }
  if (settings.on_launched) {
    settings.on_launched();
  }
}

// Where the file system has no hard links, an update renames the old
// launcher to lv-launcher.old before it moves the new one in; a crash in
// between leaves the launcher only there. Putting it back before anything
// looks for a launcher means the player still has one, also when the server
// is out of reach. One rename, and only into an empty place, so a second
// pre-launcher mid-update can at worst see the old launcher return before its
// own rename replaces it.
void restore_set_aside_launcher(const std::string& install_dir) {
  const std::string launcher = launcher_path(install_dir);
  struct stat st {};
  if (::lstat(launcher.c_str(), &st) == 0 || errno != ENOENT) {
    return;
  }
  const std::string old = launcher_old_path(install_dir);
  if (::lstat(old.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return;
  }
  ::rename(old.c_str(), launcher.c_str());  // best effort: an update replaces it anyway
}

}  // namespace

std::string manifest_url(std::string_view base_url) {
  std::string url(base_url);
  url += "/launcher/";
  url += PLATFORM_NAME;
  url += "/manifest.json";
  return url;
}

Result<LauncherManifest> fetch_manifest(HttpClient& client, std::string_view base_url,
                                        const HttpLimits& limits) {
  MemorySink body(MANIFEST_BODY_CAP);
  if (Result<long> got = client.get(manifest_url(base_url), body, limits.manifest_total); !got) {
    return std::unexpected(std::move(got.error()));
  }
  Result<LauncherManifest> manifest = decode_launcher_manifest(body.body());
  if (!manifest) {
    return std::unexpected(fail(std::string(DECODE_BODY_ERROR), std::move(manifest.error())));
  }
  return manifest;
}

void run_update_sequence(const InstallPaths& paths, const StatusHandle& status, const RepaintHandle& repaint,
                         const WorkerSettings& settings) {
  restore_set_aside_launcher(paths.install_dir);
  HttpClient client(settings.server, settings.limits);
  const Result<LauncherManifest> manifest = fetch_manifest(client, settings.server.base_url, settings.limits);
  if (!manifest) {
    // Without the server an installed launcher still starts, as it is.
    struct stat st {};
    if (::stat(launcher_path(paths.install_dir).c_str(), &st) != 0) {
      set_status(status, repaint, Failed{"Cannot reach update server: " + manifest.error().message});
      return;
    }
  } else {
    // A second pre-launcher started at the same time waits here, still
    // showing Checking, until the first has put its launcher in place; it
    // then finds that launcher current and starts it without a download.
    // The lock only guards against that race: where the directory cannot be
    // locked (no read permission on it, a file system without flock), the
    // update goes ahead as it would without one rather than fail.
    const Result<InstallLock> lock = InstallLock::acquire(paths.install_dir);
    if (launcher_needs_update(paths.install_dir, *manifest)) {
      if (Status s = download_and_install(client, settings.server.base_url, paths.install_dir, *manifest,
                                          status, repaint);
          !s) {
        set_status(status, repaint, Failed{"Download failed: " + s.error().message});
        return;
      }
    }
  }
  hand_over(paths, status, repaint, settings);
}

}  // namespace lv
