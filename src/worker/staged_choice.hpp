#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "formats/launcher_manifest.hpp"
#include "install/player_id.hpp"

namespace lv {

// The player's bucket for a staged release, 0 to 99: the first 8 bytes
// (big-endian) of SHA-256 over the id's 16 raw bytes followed by the staged
// release's `sha256` text, modulo 100. The same id and release always give
// the same bucket, so raising the share never moves a player back; another
// release (another digest) shuffles the players afresh. Pure, and the one
// place the rule lives: the rollout rig computes it the same way.
[[nodiscard]] unsigned rollout_bucket(const PlayerId& id, std::string_view staged_sha256);

// Which of the manifest's releases this player installs.
struct ReleaseChoice {
  LauncherManifest release;  // version, digest and size of the release to install
  bool staged = false;       // the staged release was taken
  // For the log: "staged 2.0.0 at 10 %: taken" or "... not taken", or why
  // the manifest's staged member was left out; empty without one.
  std::string log_line;
};

// The staged release when the manifest offers one and the player's bucket
// is below its share, else the stable release. A share of 0 or 100 needs no
// id; between them, a player without one (`id` empty: it could not be made
// or kept) stays on the stable release.
[[nodiscard]] ReleaseChoice choose_release(const LauncherManifest& manifest,
                                           const std::optional<PlayerId>& id);

// choose_release with the install's id, read (or made) only when the share
// needs it. `id_failure` receives why no id could be had, when that decided.
[[nodiscard]] ReleaseChoice choose_release_for(std::string_view install_dir, const LauncherManifest& manifest,
                                               std::optional<Failure>* id_failure);

}  // namespace lv
