/*
 * Builds the relative paths and full URLs of the files the build server offers for this platform,
 * all below served_dir(). Each served_* function joins served_dir(), a folder name and a file name
 * with slashes, and each URL function puts base_url and a slash in front of one of those paths.
 * Every URL that embeds a digest returns nothing unless the digest is 64 hex digits. The digest is
 * lower-cased in the path, so capitals in a manifest reach the same file. digest_file_missing
 * reads only the failure's HTTP status to decide whether a missing digest-named file should fall
 * back to the fixed name.
 */
#include "formats/server_layout.hpp"

#include <algorithm>

#include "formats/launcher_manifest.hpp"
#include "formats/manifest_signature.hpp"

namespace lv {

std::string served_dir() {
  std::string dir = "launcher/";
  dir += PLATFORM_NAME;
  return dir;
}

std::string served_file_path(std::string_view file_name) {
  std::string path = served_dir();
  path += '/';
  path += file_name;
  return path;
}

std::string server_file_url(std::string_view base_url, std::string_view file_name) {
  std::string url(base_url);
  url += '/';
  url += served_file_path(file_name);
  return url;
}

std::string manifest_url(std::string_view base_url) {
  return server_file_url(base_url, MANIFEST_NAME);
}

std::string manifest_signature_url(std::string_view base_url) {
  return server_file_url(base_url, MANIFEST_SIGNATURE_NAME);
}

std::string launcher_download_url(std::string_view base_url) {
  return server_file_url(base_url, SERVED_LAUNCHER_NAME);
}

std::string served_digest_dir() {
  std::string dir = served_dir();
  dir += '/';
  dir += DIGEST_DIR_NAME;
  return dir;
}

std::string served_digest_launcher_path(std::string_view sha256_hex) {
  std::string path = served_digest_dir();
  path += '/';
  // The manifest may spell its digest in capitals; the name is always the
  // lower-case form lv-publish writes.
  for (const char c : sha256_hex) {
    path += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return path;
}

namespace {

// Both cases of hex are accepted so a manifest's capitals pass. The exact length and the digit set
// keep '/' and '.' out of any path built from the text, so "../" can never get through.
bool is_sha256_hex(std::string_view text) {
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  return text.size() == 64 && std::ranges::all_of(text, hex);
}

// Lowers ASCII letters only and copies every other byte unchanged, so the result does not depend
// on the locale.
void append_lower(std::string& out, std::string_view text) {
  for (const char c : text) {
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

}  // namespace

std::string served_manifest_signature_dir() {
  std::string dir = served_dir();
  dir += '/';
  dir += MANIFEST_DIGEST_DIR_NAME;
  return dir;
}

std::string served_manifest_signature_path(std::string_view manifest_sha256_hex) {
  std::string path = served_manifest_signature_dir();
  path += '/';
  append_lower(path, manifest_sha256_hex);
  path += ".minisig";
  return path;
}

std::optional<std::string> manifest_digest_signature_url(std::string_view base_url,
                                                         std::string_view manifest_sha256_hex) {
  // The path builder itself does not check the digest, so this check, done before any path is
  // built, is the only one.
  if (!is_sha256_hex(manifest_sha256_hex)) {
    return std::nullopt;
  }
  std::string url(base_url);
  url += '/';
  url += served_manifest_signature_path(manifest_sha256_hex);
  return url;
}

std::optional<std::string> digest_launcher_url(std::string_view base_url, std::string_view sha256_hex) {
  if (!is_sha256_hex(sha256_hex)) {
    return std::nullopt;
  }
  std::string url(base_url);
  url += '/';
  url += served_digest_launcher_path(sha256_hex);
  return url;
}

bool digest_file_missing(const Failure& failure) {
  if (failure.kind != FailureKind::HTTP_STATUS) {
    return false;
  }
  // A failure of any other kind, or any other status such as 500, returns false. The caller then
  // treats it as a real error rather than falling back.
  return failure.http_status == 404 || failure.http_status == 403 || failure.http_status == 410;
}

std::string served_patch_dir() {
  std::string dir = served_dir();
  dir += '/';
  dir += PATCH_DIR_NAME;
  return dir;
}

// Example: from "AB…" and to "cd…" give "launcher/linux/patch/ab…/cd….zst".
std::string served_patch_path(std::string_view from_sha256, std::string_view to_sha256) {
  std::string path = served_patch_dir();
  path += '/';
  append_lower(path, from_sha256);
  path += '/';
  append_lower(path, to_sha256);
  path += ".zst";
  return path;
}

std::optional<std::string> patch_url(std::string_view base_url, std::string_view from_sha256,
                                     std::string_view to_sha256) {
  // Both digests must pass; one bad digest is enough to give nothing.
  if (!is_sha256_hex(from_sha256) || !is_sha256_hex(to_sha256)) {
    return std::nullopt;
  }
  std::string url(base_url);
  url += '/';
  url += served_patch_path(from_sha256, to_sha256);
  return url;
}

std::string served_key_statement_dir() {
  std::string dir = served_dir();
  dir += '/';
  dir += KEY_STATEMENT_DIR_NAME;
  return dir;
}

std::string served_key_statement_path(std::string_view sha256_hex) {
  std::string path = served_key_statement_dir();
  path += '/';
  append_lower(path, sha256_hex);
  path += ".txt";
  return path;
}

std::string served_key_statement_signature_path(std::string_view sha256_hex) {
  // The signature's name is the statement's own path plus ".minisig", so the two always sit side
  // by side.
  return served_key_statement_path(sha256_hex) + ".minisig";
}

std::optional<std::string> key_statement_url(std::string_view base_url, std::string_view sha256_hex) {
  if (!is_sha256_hex(sha256_hex)) {
    return std::nullopt;
  }
  return std::string(base_url) + "/" + served_key_statement_path(sha256_hex);
}

std::optional<std::string> key_statement_signature_url(std::string_view base_url,
                                                       std::string_view sha256_hex) {
  if (!is_sha256_hex(sha256_hex)) {
    return std::nullopt;
  }
  return std::string(base_url) + "/" + served_key_statement_signature_path(sha256_hex);
}

}  // namespace lv
