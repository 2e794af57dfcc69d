#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/launcher_manifest.hpp"
#include "status/update_status.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/shared_environment.hpp"
#include "support/temp_dir.hpp"
#include "support/test_https_server.hpp"
#include "support/test_pki.hpp"
#include "worker/update_worker.hpp"

namespace lv {
// Readable test failures for status values.
void PrintTo(const UpdateStatus& status, std::ostream* os);
}  // namespace lv

namespace lv::test {

// The two paths the build server serves, as the test server routes them and
// as the tests match the requests it saw.
inline constexpr std::string_view MANIFEST_PATH = "/launcher/linux/manifest.json";
inline constexpr std::string_view LAUNCHER_DOWNLOAD_PATH = "/launcher/linux/lv-launcher";
inline constexpr std::string_view SIGNATURE_PATH = "/launcher/linux/manifest.json.minisig";
inline constexpr std::string_view KEY_STATEMENT_PATH = "/launcher/linux/keys.txt";
inline constexpr std::string_view KEY_STATEMENT_SIGNATURE_PATH = "/launcher/linux/keys.txt.minisig";
// The folder of every key statement by its digest.
inline constexpr std::string_view KEY_CHAIN_DIR_PATH = "/launcher/linux/keys/";
// The folder of the digest-named launchers, as the test server routes it.
inline constexpr std::string_view DIGEST_DIR_PATH = "/launcher/linux/sha256/";
// The folder of the patches between releases.
inline constexpr std::string_view PATCH_DIR_PATH = "/launcher/linux/patch/";
// In a list of expected requests: the fixed name asked once more after the
// digest-named file was short or wrong (LAUNCHER_DOWNLOAD_PATH itself stands
// for a download as the run makes it; see with_digest_requests).
inline constexpr std::string_view FIXED_NAME_RETRY = "{the fixed name, after the digest-named file failed}";

// What one worker run did, seen from outside.
struct Outcome {
  std::vector<UpdateStatus> writes;  // every value written, taken at its repaint request
  UpdateStatus final_status;
  int launched = 0;  // calls of on_launched
};

inline const std::string OLD_LAUNCHER = "#!/bin/sh\n# lv-launcher 1.0\nexit 0\n";
[[nodiscard]] std::string padded_launcher(std::string_view version, std::size_t size);
[[nodiscard]] std::string state_bytes(std::string_view version);

// One install directory, one HTTPS server of our own and a plan of what the
// server answers. Members are set before `start_server` and only read while
// the server runs.
struct UpdateRun {
  // A fresh install directory and the default plan (a 200 KiB launcher 2.0).
  void prepare();

  TempDir home;
  std::string install_dir;

  // The server's plan.
  std::string body;           // the launcher bytes served
  LauncherManifest manifest;  // served as JSON (its staged release too) unless manifest_text is set
  std::string manifest_text;
  int manifest_status = 200;
  // What the launcher's route answers: the digest-named path while it
  // serves (`digest_status` 200), and the fixed name.
  int launcher_status = 200;
  // What the digest-named path answers. 200 by default, the route players
  // take: `body` is served there as at the fixed name, with the same
  // `launcher_status`, `launcher_redirect`, cuts and stalls. 404 is a server
  // laid out before digest-named files, where every download falls back to
  // the fixed name.
  int digest_status = 200;
  // With digest_status 200: these bytes at the digest-named path instead of
  // `body` (a cut or wrong upload there).
  std::optional<std::string> digest_body;
  // With digest_body: the ETag it is served with (none when empty), which
  // lets the program ask for the rest of it, as of a file on nginx.
  std::string digest_body_etag;
  // Launchers served at their own digest-named paths (200), whatever
  // digest_status says for any other digest: the releases of a staged
  // rollout side by side.
  std::map<std::string, std::string> digest_files;
  std::string manifest_redirect;                // Location answered for the manifest URL
  std::string launcher_redirect;                // Location answered on the launcher's route
  std::size_t cut_after = std::string::npos;    // launcher body breaks off here
  std::size_t stall_after = std::string::npos;  // launcher body stalls here
  bool manifest_stalls = false;                 // no head ever comes
  std::chrono::milliseconds chunk_delay{0};     // a slow server: a pause before each launcher chunk
  bool manifest_trickles = false;               // head, then a byte every 250 ms
  std::string signature;                        // served at SIGNATURE_PATH when signature_status is 200
  int signature_status = 404;
  // Patches served below PATCH_DIR_PATH, by their path; any other is 404.
  // Each is served with an ETag (so a broken one can be resumed); the
  // first `patch_cuts` answers break off after `patch_cut_after` bytes.
  std::map<std::string, std::string> patches;
  int patch_status = 404;  // what a patch path not in `patches` answers
  std::string patch_etag;  // the patches' ETag instead of one made from the size
  std::size_t patch_cut_after = std::string::npos;
  int patch_cuts = 0;
  // What the manifest's digest-named signature path answers: 404 by default
  // (a tree laid out before such names); 200 serves `digest_signature`.
  std::string digest_signature;
  int digest_signature_status = 404;
  // The key statement and its signature, served with 200 at their paths;
  // 404 while empty.
  std::string key_statement;
  std::string key_statement_signature;
  // Earlier key statements and their signatures, served with 200 below
  // KEY_CHAIN_DIR_PATH by their path; any other path there is 404.
  std::map<std::string, std::string> key_chain_files;
  std::string base_url_override;  // aim the worker elsewhere
  std::string unreachable_base;   // where nothing listens (no server started)
  std::string installed_sha256;   // of the launcher installed when the server started

  // Last, so they stop (and their threads end) before the plan they read goes.
  std::unique_ptr<SilentListener> silent;
  std::unique_ptr<TestHttpsServer> server;

  void start_server(const std::string& cert = {}, const std::string& key = {});
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::string manifest_url() const;
  // The URL the run downloads the launcher from: the digest-named one while
  // that path serves, else the fixed name.
  [[nodiscard]] std::string launcher_url() const;
  [[nodiscard]] std::string fixed_launcher_url() const;
  [[nodiscard]] std::string signature_url() const;
  // "/launcher/linux/sha256/{manifest.sha256 lower-cased}".
  [[nodiscard]] std::string digest_path() const;
  // "/launcher/linux/patch/{installed}/{manifest.sha256}.zst" for the
  // launcher installed when the server started, or empty when a run asks
  // for no patch (none installed, or it is the manifest's).
  [[nodiscard]] std::string patch_path() const;
  // "/launcher/linux/manifest/{sha256 of the served manifest}.minisig".
  [[nodiscard]] std::string digest_signature_path() const;
  // `requests`, written with the fixed names, as the run sends them to this
  // server: each download of the launcher (LAUNCHER_DOWNLOAD_PATH) goes to
  // the digest-named path, and on to the fixed name only when that path
  // answers that it has no such file (404, 403, 410); the first comes after
  // a request for the patch from the installed launcher (when one was
  // installed and no patch is served). FIXED_NAME_RETRY is the fixed name
  // asked after a short or wrong digest-named file. Each fetch of the fixed
  // signature comes after one of the manifest's digest-named signature.
  [[nodiscard]] std::vector<std::string> with_digest_requests(const std::vector<std::string>& requests) const;
  // The manifest's bytes as served.
  [[nodiscard]] std::string manifest_json() const;
  [[nodiscard]] WorkerSettings settings() const;
  [[nodiscard]] Outcome run(WorkerSettings s);
  [[nodiscard]] Outcome run() { return run(settings()); }

  [[nodiscard]] std::string launcher() const;
  [[nodiscard]] std::string tmp() const;
  [[nodiscard]] std::string old() const;
  [[nodiscard]] std::string state() const;
  void install(std::string_view content, std::string_view version, unsigned mode = 0755);

 private:
  void register_routes();
};

}  // namespace lv::test
