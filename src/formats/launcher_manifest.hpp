#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace lv {

// The manifest's file name, on the build server and in lv-publish's tree.
inline constexpr std::string_view MANIFEST_NAME = "manifest.json";

// The manifest's member that offers a second release to a share of the
// players (a staged rollout). Builds that predate it skip it, as they skip
// every member they do not know, and stay on the stable release.
inline constexpr std::string_view STAGED_MEMBER_NAME = "staged";

// The release a staged rollout offers, and to what share of the players.
struct StagedRelease {
  std::string version;  // compared for byte equality only, like the stable one's
  std::string sha256;   // 64 lower-case hex digits (checked by the decoder)
  std::uint64_t size = 0;
  unsigned percent = 0;  // 0 to 100: players whose bucket is below it take it
  bool operator==(const StagedRelease&) const = default;
};

// What the build server says it offers.
struct LauncherManifest {
  std::string version;  // compared for byte equality only, never ordered
  std::string sha256;   // expected lower-case hex digest; not validated here
  std::uint64_t size = 0;
  // The staged release, when the manifest offers one and its member keeps
  // every rule.
  std::optional<StagedRelease> staged = std::nullopt;
  // Why a `staged` member was left out (the rule it broke), for the log;
  // empty when there was none or it was taken.
  std::string staged_ignored{};
  bool operator==(const LauncherManifest&) const = default;
};

// Strict decoder of the manifest document (object or 3-element array form).
// The failure message names the rule that was broken ("missing field `size`",
// "duplicate field `version`", "trailing characters", ...); the update
// sequence shows "error decoding response body" instead.
//
// A `staged` member (object form only: `version`, `sha256`, `size`,
// `percent`) is decoded as strictly, but a member that breaks a rule (a
// missing or repeated field, a wrong type, a digest that is not 64
// lower-case hex digits, a percent over 100, the member given twice) does
// not fail the document: it is left out, and `staged_ignored` says why. The
// manifest is then exactly what a build without staged rollouts reads, and
// every player stays on the stable release.
[[nodiscard]] Result<LauncherManifest> decode_launcher_manifest(std::string_view body);

// The manifest's release for a player who does not take the staged one:
// the stable version, digest and size alone.
[[nodiscard]] LauncherManifest stable_release(const LauncherManifest& manifest);

// The staged release as the release to install (no staged member of its own).
[[nodiscard]] LauncherManifest staged_as_release(const StagedRelease& staged);

}  // namespace lv
