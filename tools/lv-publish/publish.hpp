#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "formats/launcher_manifest.hpp"
#include "patch_writer.hpp"
#include "publish_args.hpp"

namespace lv {

// The manifest document for `manifest`, with members in the order version,
// sha256, size. Fails when the version is not valid UTF-8 (JSON text cannot
// carry it).
[[nodiscard]] Result<std::string> encode_launcher_manifest(const LauncherManifest& manifest);

// Paths inside the served tree.
[[nodiscard]] std::string published_launcher_path(std::string_view output_dir);
[[nodiscard]] std::string published_manifest_path(std::string_view output_dir);
[[nodiscard]] std::string published_signature_path(std::string_view output_dir);
[[nodiscard]] std::string published_digest_path(std::string_view output_dir, std::string_view sha256_hex);

// The served files of a release, relative to the tree's root, in the only
// order that never shows a player a manifest without its files: what is
// named by a digest first (the launcher, and the manifest's own signature;
// no manifest may name a file not yet there, and a CDN that caches a 404
// would keep answering it), the fixed-name launcher for players whose
// pre-launcher predates digest-named files, the patches to the launcher (the
// manifest sends players asking for them), the manifest, the fixed-name
// signature for pre-launchers that fetch only that one, and the ledger.
[[nodiscard]] std::vector<std::string> upload_order(const LauncherManifest& manifest,
                                                    std::string_view manifest_sha256_hex,
                                                    bool signed_manifest,
                                                    const std::vector<PatchOutcome>& patches = {});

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
[[nodiscard]] Result<LauncherManifest> publish_launcher(const PublishOptions& options,
                                                        std::vector<std::string>* removed = nullptr,
                                                        std::vector<PatchOutcome>* patches = nullptr);

}  // namespace lv
