#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "formats/launcher_manifest.hpp"
#include "formats/manifest_signature.hpp"
#include "patch_writer.hpp"
#include "publish_args.hpp"
#include "release_ledger.hpp"
#include "tree_files.hpp"
#include "tree_lock.hpp"

namespace lv {

// The member a manifest of a rollout step carries with the ledger's sequence
// of that publishing. Players skip it; it makes every such manifest's bytes
// its own, so a share published once before (a promote after a halt) or a
// release put back by a rollback gets a signature of its own at its digest
// name, never the old one an edge may hold for a year.
inline constexpr std::string_view MANIFEST_SEQUENCE_MEMBER = "sequence";

// The manifest document for `manifest`, with members in the order version,
// sha256, size, then its staged release and `sequence` when there are any.
// Fails when a version is not valid UTF-8 (JSON text cannot carry it).
[[nodiscard]] Result<std::string> encode_launcher_manifest(
    const LauncherManifest& manifest, std::optional<std::uint64_t> sequence = std::nullopt);

// The sequence number the ledger's next entry gets.
[[nodiscard]] std::uint64_t next_sequence(const ReleaseLedger& ledger);

// Paths inside the served tree.
[[nodiscard]] std::string published_launcher_path(std::string_view output_dir);
[[nodiscard]] std::string published_manifest_path(std::string_view output_dir);
[[nodiscard]] std::string published_signature_path(std::string_view output_dir);
[[nodiscard]] std::string published_digest_path(std::string_view output_dir, std::string_view sha256_hex);

// Publishes a release into the tree under an exclusive lock on it: copies
// the launcher in (at its digest-named path, unless a file with those bytes
// is already there, and at the fixed name) and writes its manifest, and with
// a minisign key the manifest's signature at its digest name and the fixed
// one (made by `minisign -S` found on PATH, before anything is put in place,
// so a failed signing changes nothing served). Each file is a temporary of
// this run in its final folder, flushed and then linked or renamed into
// place, so a reader sees either the old file or the complete new one. The
// release is then recorded in the ledger, and the releases the ledger's
// order no longer keeps (see releases_to_prune) lose their digest-named
// files; those paths relative to the tree's root go to `removed`. Returns
// the manifest it wrote.
//
// Before the manifest, a patch to the new launcher is written from each of
// the newest `keep_releases` earlier launchers the ledger keeps
// (write_launcher_patches); the ledger lists them with the release, and
// what became of each goes to `patches`. Pruning a release removes the
// patches to it too.
//
// With `rollout_percent` the launcher is staged instead: the manifest keeps
// naming the live release for everyone and offers the new one to that share
// (its `staged` member), the fixed-name launcher stays the live one, and the
// patches lead to the staged launcher.
[[nodiscard]] Result<LauncherManifest> publish_launcher(const PublishOptions& options,
                                                        std::vector<std::string>* removed = nullptr,
                                                        std::vector<PatchOutcome>* patches = nullptr);

// The steps every publishing shares, for publish_launcher and the rollout
// steps (rollout_steps.hpp).

// A tree held for one run: its lock, its ledger (adopted when it had none),
// the run's clock reading and, once chosen with a signing key, the epoch and
// time the new manifest is signed with (later than anything players may
// hold).
struct OpenTree {
  TreeLock lock;
  ReleaseLedger ledger;
  std::int64_t now = 0;
  std::optional<SigningOrder> signing;
};

// Makes the tree's folders (served modes), takes its lock and reads its
// ledger; fails, having written nothing served.
[[nodiscard]] Result<OpenTree> open_tree(const PublishOptions& options);

// With a signing key, chooses the epoch and time the new manifest is signed
// with, judged against what players may hold; without one, nothing. Called
// once the run's own rules have passed (a refused step says what matters,
// not that the signing time is taken) and before anything is written.
[[nodiscard]] Result<void> choose_signing(const PublishOptions& options, OpenTree& tree);

// A manifest written, and signed with a key, as temporaries of this run.
struct DraftManifest {
  RunFile manifest;
  std::optional<RunFile> signature;
  std::string sha256;  // of the manifest's bytes: its signature's digest name
};

// Writes `text` as the next manifest and signs it, nothing put in place yet.
// Refuses a manifest whose digest-named signature is already in the tree.
[[nodiscard]] Result<DraftManifest> draft_manifest(const PublishOptions& options, const OpenTree& tree,
                                                   const std::string& text);

// The signature at its digest name (before any manifest may name it).
[[nodiscard]] Result<void> place_digest_signature(const PublishOptions& options, DraftManifest& draft);

// The manifest over the live one, then the fixed-name signature.
[[nodiscard]] Result<void> place_manifest(const PublishOptions& options, DraftManifest& draft);

// Appends `entry` to the ledger (with the signing order and the run's time),
// saves it, and prunes what the ledger no longer keeps (the paths removed go
// to `removed`): a launcher any kept entry names stays.
[[nodiscard]] Result<void> record_and_prune(const PublishOptions& options, OpenTree& tree, LedgerEntry entry,
                                            std::vector<std::string>* removed);

// The launchers to write patches to `target` from: the newest `keep` the
// ledger keeps, stable and staged, other than `target` itself.
[[nodiscard]] std::vector<std::string> patch_bases(const ReleaseLedger& ledger, unsigned keep,
                                                   std::string_view target);

// Copies the digest-named launcher `sha256` of the tree to the fixed name
// (through a temporary of this run, read back and checked against its
// digest first): the release every build can fetch.
[[nodiscard]] Result<void> place_fixed_launcher(const PublishOptions& options, const std::string& sha256);

}  // namespace lv
