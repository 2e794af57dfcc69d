#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "formats/launcher_manifest.hpp"
#include "formats/manifest_signature.hpp"

namespace lv {

// The ledger's name in the served folder: beside the files it describes, so
// it travels with them to the CDN and back to the next CI machine.
inline constexpr std::string_view LEDGER_NAME = "releases.json";

// What a publishing did besides putting a release live for everyone: the
// steps of a staged rollout. Each is a new, re-signed manifest.
enum class RolloutStep {
  NONE,      // a release for everyone
  ROLLOUT,   // a new release staged beside the stable one (--rollout)
  PROMOTE,   // the staged release's share raised
  HALT,      // the staged release's share set to 0
  COMPLETE,  // the staged release made the stable one
  ROLLBACK,  // the release before the stable one put back for everyone
};

// The step's name in the ledger and on the command line ("rollout", ...);
// "" for NONE.
[[nodiscard]] std::string_view rollout_step_name(RolloutStep step);

// One publishing of a manifest, as the ledger records it: the release it
// gives everyone, and the staged one it offers a share of the players.
struct LedgerEntry {
  std::uint64_t sequence = 0;  // 1, 2, ... in the order of publishing
  std::string version;
  std::string sha256;  // the launcher's, lower-case hex
  std::uint64_t size = 0;
  RolloutStep step = RolloutStep::NONE;    // left out of the ledger's text for NONE
  std::optional<StagedRelease> staged{};   // the manifest's staged member
  std::string rolled_back{};               // ROLLBACK: the launcher (digest) taken back
  std::optional<std::uint64_t> signed_at;  // none: the manifest was not signed
  // The signature's epoch (see SigningOrder); 0 for every release signed
  // before epochs were, and left out of the ledger's text then.
  std::uint64_t epoch = 0;
  std::string manifest_sha256;    // empty for an adopted release whose manifest is gone
  std::int64_t published_at = 0;  // this machine's clock, seconds since 1970
  // Taken over from a tree written without a ledger: the version and order
  // are guesses, so such a release is kept at least for the keep-for period
  // from its adoption.
  bool adopted = false;
  // Its digest-named files were removed from the tree (and are removed from
  // the remote by the next upload).
  bool removed = false;
  // The launchers (by digest) a patch to this publishing's new launcher
  // (patch_target()) was written from: launcher/linux/patch/<from>/<to>.zst,
  // pruned with this release.
  std::vector<std::string> patches_from;
  bool operator==(const LedgerEntry&) const = default;

  // The launchers its manifest names: the stable one, then the staged one.
  [[nodiscard]] std::vector<std::string> launchers() const;
  // The launcher the patches of patches_from lead to: the staged one of a
  // rollout, else the stable one.
  [[nodiscard]] const std::string& patch_target() const;
};

struct ReleaseLedger {
  // The base URL players reach the tree through (a CDN), when one was given:
  // where the live signature's time is read before signing.
  std::string live_url;
  // When the key statement in the tree was issued (lv-publish rotate-key);
  // 0: there is none. Left out of the ledger's text then.
  std::uint64_t key_statement_issued = 0;
  std::vector<LedgerEntry> releases;  // oldest first
  bool operator==(const ReleaseLedger&) const = default;

  // The newest signing epoch and time recorded, in the players' order;
  // none when nothing was signed.
  [[nodiscard]] std::optional<SigningOrder> latest_signing_order() const;
  // That order's time.
  [[nodiscard]] std::optional<std::uint64_t> latest_signed_at() const;
  // Appends `entry` with the next sequence number.
  void append(LedgerEntry entry);
};

// The ledger as JSON text, one member a line per release, written whole.
[[nodiscard]] std::string encode_ledger(const ReleaseLedger& ledger);
// Reads what encode_ledger wrote; fails of kind DECODE on anything else.
[[nodiscard]] Result<ReleaseLedger> decode_ledger(std::string_view text);

// A digest-named file of the tree, relative to the served root.
[[nodiscard]] std::string release_launcher_path(const LedgerEntry& entry);
// Every digest-named launcher the entry's manifest names, relative to the
// served root.
[[nodiscard]] std::vector<std::string> release_launcher_paths(const LedgerEntry& entry);
// The manifest's digest-named signature, relative to the served root; none
// for an entry without a signed manifest.
[[nodiscard]] std::optional<std::string> release_signature_path(const LedgerEntry& entry);

// The patches to this release, relative to the served root, in the order
// `patches_from` lists them.
[[nodiscard]] std::vector<std::string> release_patch_paths(const LedgerEntry& entry);

// Which releases' digest-named files go, by the ledger's order alone (file
// times say nothing once a tree was copied): the indexes of entries not yet
// removed none of whose launchers (stable or staged) is among the newest
// `keep` launchers, or the live ones (the last entry's), or named by any
// release published less than `keep_for_seconds` before `now` (an edge may
// still hand out that manifest). Entries sharing a launcher go together or
// not at all.
[[nodiscard]] std::vector<std::size_t> releases_to_prune(const ReleaseLedger& ledger, unsigned keep,
                                                         std::int64_t now, std::int64_t keep_for_seconds);

}  // namespace lv
