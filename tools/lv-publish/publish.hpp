#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "formats/launcher_manifest.hpp"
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

// Copies the launcher into the tree and writes its manifest, and with a
// minisign key the manifest's signature (made by `minisign -S` found on PATH,
// before anything is renamed, so a failed signing changes nothing served).
// Each file is written under a temporary name in its final directory, flushed
// to disk and renamed, so a reader sees either the old file or the complete
// new one. Returns the manifest it wrote.
[[nodiscard]] Result<LauncherManifest> publish_launcher(const PublishOptions& options);

}  // namespace lv
