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

// The served files of a release, relative to the tree's root, in the order
// they must reach a CDN or object storage: the digest-named launcher first
// (no manifest may name a file not yet there; a CDN that caches a 404 would
// keep answering it), the fixed-name launcher for players whose pre-launcher
// predates digest-named files, the patches to it (a manifest sends players
// asking for them), then the manifest, and its signature last.
[[nodiscard]] std::vector<std::string> upload_order(const LauncherManifest& manifest, bool signed_manifest,
                                                    const std::vector<PatchOutcome>& patches = {});

// Copies the launcher into the tree (at its digest-named path, unless a file
// is already there, and at the fixed name) and writes its manifest, and with
// a minisign key the manifest's signature (made by `minisign -S` found on
// PATH, before anything is renamed, so a failed signing changes nothing
// served). Each file is written under a temporary name in its final
// directory, flushed to disk and renamed, so a reader sees either the old file
// or the complete new one. Only then are digest-named launchers beyond the
// newest `keep_releases` removed (the one just published is always kept);
// their paths relative to the tree's root go to `removed`. Returns the
// manifest it wrote.
//
// Before the manifest, a patch to the new launcher is written from each of
// the newest `keep_releases` earlier launchers (write_launcher_patches); what
// became of each goes to `patches`. Pruning a launcher removes the patches
// to it too.
[[nodiscard]] Result<LauncherManifest> publish_launcher(const PublishOptions& options,
                                                        std::vector<std::string>* removed = nullptr,
                                                        std::vector<PatchOutcome>* patches = nullptr);

}  // namespace lv
