#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "files/launcher_manifest.hpp"

namespace lv {

inline constexpr std::string_view PUBLISH_USAGE =
    "Usage: lv-publish --version VERSION --output DIR [--minisign-key FILE] LAUNCHER_FILE\n"
    "\n"
    "Writes the tree the build server serves for the pre-launcher:\n"
    "  DIR/launcher/linux/lv-launcher     a copy of LAUNCHER_FILE, mode 0755\n"
    "  DIR/launcher/linux/manifest.json   its version, SHA-256 and size\n"
    "  DIR/launcher/linux/manifest.json.minisig  with --minisign-key: its signature\n"
    "All are written under temporary names and renamed into place.\n"
    "\n"
    "Options:\n"
    "  --version VERSION    the version label recorded in the manifest (not empty)\n"
    "  --output DIR         the root of the served tree; created when missing\n"
    "  --minisign-key FILE  sign the manifest with this minisign secret key, the\n"
    "                       trusted comment \"timestamp:<unix seconds>\" (runs the\n"
    "                       minisign tool, which asks for the key's password)\n"
    "  -h, --help           show this text\n";

struct PublishOptions {
  std::string version;
  std::string output_dir;
  std::string launcher_file;
  bool help = false;
  std::string minisign_key;  // empty: the manifest is not signed
  bool operator==(const PublishOptions&) const = default;
};

// Parses the arguments after the program name. "--help" anywhere wins over
// every other check. Fails with a one-line message for an unknown option, a
// missing or repeated one, an empty version or a missing launcher file.
[[nodiscard]] Result<PublishOptions> parse_publish_args(const std::vector<std::string>& args);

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
