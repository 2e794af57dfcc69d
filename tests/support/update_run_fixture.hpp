#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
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
// The folder of the digest-named launchers, as the test server routes it.
inline constexpr std::string_view DIGEST_DIR_PATH = "/launcher/linux/sha256/";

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
  LauncherManifest manifest;  // served as JSON unless manifest_text is set
  std::string manifest_text;
  int manifest_status = 200;
  int launcher_status = 200;
  // What the digest-named path answers. 200 by default, the route players
  // take: it serves the launcher as planned below for the fixed name (its
  // status, redirect, cut and stall). Another status is answered as it is;
  // 404 is a server laid out before digest-named files, where every
  // download falls back to the fixed name.
  int digest_status = 200;
  std::string manifest_redirect;                // Location answered for the manifest URL
  std::string launcher_redirect;                // Location answered for the launcher URL
  std::size_t cut_after = std::string::npos;    // launcher body breaks off here
  std::size_t stall_after = std::string::npos;  // launcher body stalls here
  bool manifest_stalls = false;                 // no head ever comes
  std::chrono::milliseconds chunk_delay{0};     // a slow server: a pause before each launcher chunk
  bool manifest_trickles = false;               // head, then a byte every 250 ms
  std::string signature;                        // served at SIGNATURE_PATH when signature_status is 200
  int signature_status = 404;
  std::string base_url_override;  // aim the worker elsewhere
  std::string unreachable_base;   // where nothing listens (no server started)

  // Last, so they stop (and their threads end) before the plan they read goes.
  std::unique_ptr<SilentListener> silent;
  std::unique_ptr<TestHttpsServer> server;

  void start_server(const std::string& cert = {}, const std::string& key = {});
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::string manifest_url() const;
  [[nodiscard]] std::string launcher_url() const;
  [[nodiscard]] std::string signature_url() const;
  // "/launcher/linux/sha256/{manifest.sha256 lower-cased}".
  [[nodiscard]] std::string digest_path() const;
  // True when the digest-named path answers as if it had no such file
  // (404, 403 or 410), so the run goes on to the fixed name.
  [[nodiscard]] bool download_falls_back() const;
  // `requests` written with LAUNCHER_DOWNLOAD_PATH for "the launcher", as the
  // run sends them: the digest-named path, then the fixed name when it falls
  // back.
  [[nodiscard]] std::vector<std::string> with_digest_requests(const std::vector<std::string>& requests) const;
  // The URL the last launcher request of a run names: the fixed name's when
  // it falls back, else the digest-named one.
  [[nodiscard]] std::string download_url() const;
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
