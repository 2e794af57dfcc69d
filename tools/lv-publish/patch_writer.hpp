#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace lv {

// A patch is worth serving only when it is smaller than this share of the
// full launcher: a player that fetches a patch and then falls back still
// pays at most one and a half launchers.
inline constexpr std::uint64_t PATCH_WORTH_DIVISOR = 2;

// zstd's level for a patch to a launcher of `target_size` bytes. Patches
// are written once and fetched by every player, so a slow, thorough level
// pays; but level 19 runs at a few MB/s, and the long-distance matcher
// finds the reference's blocks whatever the level, so a large launcher
// takes a faster level and still publishes in minutes.
[[nodiscard]] constexpr int patch_level(std::uint64_t target_size) {
  if (target_size <= (std::uint64_t{64} << 20)) return 19;
  if (target_size <= (std::uint64_t{256} << 20)) return 12;
  return 6;
}

// The zstd frame that turns `reference` into `target` (patch-from: the
// reference as a raw prefix, long-distance matching, the window sized by
// patch_window_log, the content size and a checksum in the frame), streamed
// to `out` as it is made. Fails (BOUND_EXCEEDED) once the patch reaches
// `give_up_at` bytes, so a patch not worth serving is never written whole,
// and when either launcher is over PATCH_REFERENCE_LIMIT. Returns the
// patch's size.
[[nodiscard]] Result<std::uint64_t> write_launcher_patch(
    std::span<const char> reference, std::span<const char> target, int level, std::uint64_t give_up_at,
    const std::function<Result<void>(std::string_view)>& out);

// What happened to the patch from one earlier launcher.
struct PatchOutcome {
  std::string from_sha256;
  std::string served_path;       // relative to the tree's root; empty when none was written
  std::uint64_t patch_size = 0;  // 0 when none was written
  std::string skipped_because;   // why none was written, for the release log
};

// Writes a patch to the launcher `target_sha256` (its bytes in the file at
// `target_path`) from each digest-named launcher in `from_sha256s`, into the
// served tree at `output_dir`: launcher/linux/patch/<from>/<to>.zst, a
// temporary of this run flushed and then linked into place, so a patch
// already at its name is never replaced (served files never change). A
// patch that would not be worth serving, a launcher over zstd's reference
// limit, or an earlier launcher no longer in the tree is skipped with the
// reason.
[[nodiscard]] Result<std::vector<PatchOutcome>> write_launcher_patches(
    std::string_view output_dir, const std::string& target_path, std::string_view target_sha256,
    const std::vector<std::string>& from_sha256s);

}  // namespace lv
