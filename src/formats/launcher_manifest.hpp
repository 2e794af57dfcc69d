#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace lv {

// The manifest's file name, on the build server and in lv-publish's tree.
inline constexpr std::string_view MANIFEST_NAME = "manifest.json";

// What the build server says it offers.
struct LauncherManifest {
  std::string version;  // compared for byte equality only, never ordered
  std::string sha256;   // expected lower-case hex digest; not validated here
  std::uint64_t size = 0;
  bool operator==(const LauncherManifest&) const = default;
};

// Strict decoder of the manifest document (object or 3-element array form).
// The failure message names the rule that was broken ("missing field `size`",
// "duplicate field `version`", "trailing characters", ...); the update
// sequence shows "error decoding response body" instead.
[[nodiscard]] Result<LauncherManifest> decode_launcher_manifest(std::string_view body);

}  // namespace lv
