#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace lv {

// Where the build server keeps what it offers: every file for this platform
// lies in one folder, "launcher/linux", below the server's origin. The
// pre-launcher asks for these URLs and lv-publish writes this tree, from this
// one definition.
inline constexpr std::string_view PLATFORM_NAME = "linux";

// The launcher as the server offers it, at a fixed name.
inline constexpr std::string_view SERVED_LAUNCHER_NAME = "lv-launcher";

// The folder below "launcher/linux" that holds each release's launcher under
// its own SHA-256: a URL that names one file's bytes for ever, so no cache
// can pair a manifest with another release's launcher.
inline constexpr std::string_view DIGEST_DIR_NAME = "sha256";

// The folder below "launcher/linux" that holds each manifest's signature
// under the manifest's own SHA-256: whatever manifest a cache hands out, its
// signature is at a URL that never changes, so the two cannot be mismatched.
inline constexpr std::string_view MANIFEST_DIGEST_DIR_NAME = "manifest";

// "launcher/linux": the folder, relative to the served root.
[[nodiscard]] std::string served_dir();

// "launcher/linux/{file_name}": a served file, relative to the served root.
[[nodiscard]] std::string served_file_path(std::string_view file_name);

// "{base_url}/launcher/linux/{file_name}".
[[nodiscard]] std::string server_file_url(std::string_view base_url, std::string_view file_name);

// "{base_url}/launcher/linux/manifest.json".
[[nodiscard]] std::string manifest_url(std::string_view base_url);

// "{base_url}/launcher/linux/manifest.json.minisig".
[[nodiscard]] std::string manifest_signature_url(std::string_view base_url);

// "{base_url}/launcher/linux/lv-launcher".
[[nodiscard]] std::string launcher_download_url(std::string_view base_url);

// "launcher/linux/sha256": the digest-named files' folder, relative to the
// served root.
[[nodiscard]] std::string served_digest_dir();

// "launcher/linux/sha256/{sha256 lower-cased}": the launcher with that
// digest, relative to the served root.
[[nodiscard]] std::string served_digest_launcher_path(std::string_view sha256_hex);

// "{base_url}/launcher/linux/sha256/{sha256 lower-cased}", or nothing when
// the manifest's digest is not 64 hex digits: the manifest's text never
// becomes a path of its own choosing ("../"), and such a digest can match no
// download anyway.
[[nodiscard]] std::optional<std::string> digest_launcher_url(std::string_view base_url,
                                                             std::string_view sha256_hex);

// "launcher/linux/manifest": the digest-named signatures' folder, relative
// to the served root.
[[nodiscard]] std::string served_manifest_signature_dir();

// "launcher/linux/manifest/{manifest sha256 lower-cased}.minisig",
// relative to the served root.
[[nodiscard]] std::string served_manifest_signature_path(std::string_view manifest_sha256_hex);

// "{base_url}/launcher/linux/manifest/{manifest sha256}.minisig", or nothing
// when the digest is not 64 hex digits.
[[nodiscard]] std::optional<std::string> manifest_digest_signature_url(std::string_view base_url,
                                                                       std::string_view manifest_sha256_hex);

// True when the digest-named URL failed only because the server has no
// such file: 404, 403 (what object storage answers for a missing key) or
// 410. The download then falls back to the fixed name, so a server laid out
// without digest-named files keeps working. Decided on the status the
// failure carries, never on its text.
[[nodiscard]] bool digest_file_missing(const Failure& failure);

// The folder below "launcher/linux" that holds the patches between
// releases: patch/<from sha256>/<to sha256>.zst turns the launcher <from>
// into the launcher <to>.
inline constexpr std::string_view PATCH_DIR_NAME = "patch";

// "launcher/linux/patch": relative to the served root.
[[nodiscard]] std::string served_patch_dir();

// "launcher/linux/patch/{from}/{to}.zst", both lower-cased: relative to the
// served root.
[[nodiscard]] std::string served_patch_path(std::string_view from_sha256, std::string_view to_sha256);

// "{base_url}/launcher/linux/patch/{from}/{to}.zst", or nothing when either
// digest is not 64 hex digits.
[[nodiscard]] std::optional<std::string> patch_url(std::string_view base_url, std::string_view from_sha256,
                                                   std::string_view to_sha256);

// The folder below "launcher/linux" that keeps every key statement the
// studio issued under the SHA-256 of its text, with its signature beside it:
// keys/<sha256>.txt and keys/<sha256>.txt.minisig. Each statement's
// signature names the one issued before it, so a player that missed some
// can walk back from the newest (also at the fixed name "keys.txt") to one
// signed by a key it trusts. Never replaced, never pruned.
inline constexpr std::string_view KEY_STATEMENT_DIR_NAME = "keys";

// "launcher/linux/keys": relative to the served root.
[[nodiscard]] std::string served_key_statement_dir();

// "launcher/linux/keys/{sha256 lower-cased}.txt": relative to the served root.
[[nodiscard]] std::string served_key_statement_path(std::string_view sha256_hex);

// "launcher/linux/keys/{sha256 lower-cased}.txt.minisig": its signature.
[[nodiscard]] std::string served_key_statement_signature_path(std::string_view sha256_hex);

// "{base_url}/" and either path above, or nothing when the digest is not 64
// hex digits.
[[nodiscard]] std::optional<std::string> key_statement_url(std::string_view base_url,
                                                           std::string_view sha256_hex);
[[nodiscard]] std::optional<std::string> key_statement_signature_url(std::string_view base_url,
                                                                     std::string_view sha256_hex);

}  // namespace lv
