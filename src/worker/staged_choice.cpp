/*
 * Decides whether this install takes a manifest's staged release. choose_release_for loads or
 * makes the player id only when the share lies strictly between 0 and 100. rollout_bucket hashes
 * that id with the staged digest into one of 100 buckets. choose_release then compares that bucket
 * with the share and writes the log line.
 */
#include "worker/staged_choice.hpp"

#include <array>
#include <cstdint>

#include "core/hex.hpp"
#include "formats/file_digest.hpp"

namespace lv {

namespace {

constexpr unsigned BUCKETS = 100;

bool needs_player_id(const StagedRelease& staged) {
  // Shares of 0 and of 100 or more decide alike for every player, so only 1 to 99 need an id.
  return staged.percent > 0 && staged.percent < BUCKETS;
}

}  // namespace

unsigned rollout_bucket(const PlayerId& id, std::string_view staged_sha256) {
  std::string input(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  input.append(staged_sha256);
  // SHA-256 fails only when OpenSSL cannot make a digest context at all; the
  // last bucket then keeps the player on the stable release at every share
  // short of 100.
  const Result<std::string> digest = bytes_sha256_hex(input);
  std::array<std::uint8_t, 8> head{};
  if (!digest || !parse_lower_hex(std::string_view(*digest).substr(0, 2 * head.size()), head)) {
    return BUCKETS - 1;
  }
  // The 8 bytes fold big-endian into one 64-bit value; for example, a head ending in 01 2C with
  // zeros before it is 300, which gives bucket 0.
  std::uint64_t value = 0;
  for (const std::uint8_t byte : head) {
    value = value << 8 | byte;
  }
  return static_cast<unsigned>(value % BUCKETS);
}

ReleaseChoice choose_release(const LauncherManifest& manifest, const std::optional<PlayerId>& id) {
  ReleaseChoice choice{stable_release(manifest), false, {}};
  if (!manifest.staged) {
    if (!manifest.staged_ignored.empty()) {
      choice.log_line = "staged release ignored (" + manifest.staged_ignored + ")";
    }
    return choice;
  }
  const StagedRelease& staged = *manifest.staged;
  // When a needed id is missing, taken keeps this start value, which is false for any share below
  // 100, so the player stays on the stable release.
  bool taken = staged.percent >= BUCKETS;
  if (needs_player_id(staged) && id) {
    taken = rollout_bucket(*id, staged.sha256) < staged.percent;
  }
  if (taken) {
    choice.release = staged_as_release(staged);
    choice.staged = true;
  }
  choice.log_line = "staged " + staged.version + " at " + std::to_string(staged.percent) +
                    " %: " + (taken ? "taken" : "not taken");
  return choice;
}

ReleaseChoice choose_release_for(std::string_view install_dir, const LauncherManifest& manifest,
                                 std::optional<Failure>* id_failure) {
  std::optional<PlayerId> id;
  if (manifest.staged && needs_player_id(*manifest.staged)) {
    if (Result<PlayerId> kept = load_or_make_player_id(install_dir)) {
      id = *kept;
    } else if (id_failure != nullptr) {
      *id_failure = std::move(kept.error());
    }
  }
  return choose_release(manifest, id);
}

}  // namespace lv
