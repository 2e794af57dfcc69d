#include "worker/download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"
#include "install/local_state.hpp"
#include "formats/server_layout.hpp"
#include "worker/launcher_file_sink.hpp"

namespace lv {

namespace {

bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Keeps the installed launcher reachable as lv-launcher.old while the new
// one replaces it. A hard link leaves lv-launcher itself in place, so the
// rename that follows swaps old for new in one step and no instant passes
// without a launcher. Where the file system has no hard links (or the
// launcher is a directory) the old one is renamed aside instead. True when
// it was renamed, so lv-launcher is gone until the new one is moved in.
Result<bool> set_old_launcher_aside(const std::string& launcher, const std::string& old) {
  if (::link(launcher.c_str(), old.c_str()) == 0) {
    return false;
  }
  if (::rename(launcher.c_str(), old.c_str()) != 0) {
    return std::unexpected(fail("Failed to move old launcher aside (is it still running?)", last_os_error()));
  }
  return true;
}

}  // namespace

Result<void> download_and_install(HttpClient& client, std::string_view base_url, std::string_view install_dir,
                            const LauncherManifest& manifest, const StatusHandle& status,
                            const RepaintHandle& repaint) {
  const std::string launcher = launcher_path(install_dir);
  const std::string tmp = launcher_tmp_path(install_dir);
  const std::string old = launcher_old_path(install_dir);
  const std::uint64_t total = manifest.size;

  // The temporary file sits beside the launcher: one file system, so the
  // rename below replaces the launcher atomically.
  LauncherFileSink sink(tmp, [&](std::uint64_t downloaded) {
    const float progress = static_cast<float>(downloaded) / static_cast<float>(total);
    set_status(status, repaint, Downloading{progress, downloaded, total});
  });
  // No more than the manifest's size is ever written: the manifest is what
  // was asked for, and a body past it cannot be the launcher it describes.
  if (Result<void> got =
          client.get(launcher_download_url(base_url), sink, std::chrono::milliseconds::zero(), total);
      !got) {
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
    if (::unlink(tmp.c_str()) != 0) {
      return std::unexpected(last_os_error());
    }
    return std::unexpected(fail("Hash mismatch: expected " + manifest.sha256 + ", got " + *digest));
  }

  // A leftover from an interrupted run would block the link below.
  ::unlink(old.c_str());
  bool renamed_aside = false;
  if (exists_following_links(launcher)) {
    Result<bool> aside = set_old_launcher_aside(launcher, old);
    if (!aside) {
      return std::unexpected(std::move(aside.error()));
    }
    renamed_aside = *aside;
  }
  if (::rename(tmp.c_str(), launcher.c_str()) != 0) {
    const int err = errno;
    // A launcher renamed aside goes back into place: a failed update must
    // not leave the player with no launcher to start.
    if (renamed_aside) {
      ::rename(old.c_str(), launcher.c_str());
    }
    return std::unexpected(os_error(err));
  }
  // Durable before the state file names the new version.
  if (Result<void> s = sync_directory(install_dir); !s) {
    return s;
  }
  ::unlink(old.c_str());
  // The launcher is executable already: its mode was set on the descriptor
  // it was written through, before it was flushed and renamed into place.
  return save_local_state(install_dir, manifest.version);
}

}  // namespace lv
