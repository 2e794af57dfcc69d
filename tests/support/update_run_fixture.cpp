/*
 * Sets up update-worker tests: an install directory, a local HTTPS server whose answers follow a
 * plan held in public members, and a run of the worker on its own thread that records every status
 * it writes. A test calls prepare for the default plan, changes members, then start_server, which
 * registers routes that read those members at each request and records the digest of the launcher
 * installed at that moment. run then aims the worker at base_url and trusts the shared test CA.
 * The URL and path helpers, with with_digest_requests, turn the same plan into the requests a test
 * should expect the worker to make.
 */
#include "support/update_run_fixture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ostream>
#include <thread>

#include "install/install_paths.hpp"
#include "support/checks.hpp"

namespace lv {

// Every alternative but the last is tested by name, so the final branch takes whatever remains as
// Failed; any other alternative reaching it would make std::get throw.
void PrintTo(const UpdateStatus& status, std::ostream* os) {
  if (std::holds_alternative<Checking>(status)) {
    *os << "Checking";
  } else if (const auto* d = std::get_if<Downloading>(&status)) {
    *os << "Downloading{" << d->progress << ", " << d->downloaded << ", " << d->total << "}";
  } else if (std::holds_alternative<Launching>(status)) {
    *os << "Launching";
  } else {
    *os << "Failed{\"" << std::get<Failed>(status).message << "\"}";
  }
}

}  // namespace lv

namespace lv::test {

// A shell script that exits 0, followed by padding lines until it is at least `size` bytes; it
// always ends on a whole padding line, so its length depends on that line's length.
std::string padded_launcher(std::string_view version, std::size_t size) {
  std::string s = "#!/bin/sh\n# lv-launcher " + std::string(version) + "\nexit 0\n";
  while (s.size() < size) {
    s += "# padding so the body arrives in many chunks ...........................\n";
  }
  s.resize(std::max(size, s.size()));
  return s;
}

std::string state_bytes(std::string_view version) {
  return "{\n  \"version\": \"" + std::string(version) + "\"\n}";
}

// A failed mkdir returns from prepare at once, leaving body, manifest and unreachable_base unset.
// The 200 KiB body spans many of the 16 KiB chunks the launcher route writes.
void UpdateRun::prepare() {
  install_dir = home.path() + "/lumenvale";
  ASSERT_EQ(::mkdir(install_dir.c_str(), 0755), 0);
  body = padded_launcher("2.0", 200 * 1024);
  manifest = LauncherManifest{"2.0", sha256_hex(body), body.size()};
  unreachable_base = "https://127.0.0.1:" + std::to_string(closed_port());
}

// manifest_text is served verbatim when set; otherwise version and sha256 are pasted in without
// escaping, so test values must not hold quotes or backslashes.
std::string UpdateRun::manifest_json() const {
  if (!manifest_text.empty()) {
    return manifest_text;
  }
  std::string staged;
  if (manifest.staged) {
    staged = ", \"staged\": {\"version\": \"" + manifest.staged->version + "\", \"sha256\": \"" +
             manifest.staged->sha256 + "\", \"size\": " + std::to_string(manifest.staged->size) +
             ", \"percent\": " + std::to_string(manifest.staged->percent) + "}";
  }
  return "{\"version\": \"" + manifest.version + "\", \"sha256\": \"" + manifest.sha256 +
         "\", \"size\": " + std::to_string(manifest.size) + staged + "}";
}

// Every handler captures this and reads the plan when a request arrives, not at registration, so
// the members must stay alive while the server runs.
void UpdateRun::register_routes() {
  httplib::Server& r = server->routes();
  auto serve_manifest_body = [this](httplib::Response& res) {
    // The handler blocks until the test releases the server, then answers 503 with no body.
    if (manifest_stalls) {
      server->wait_until_released();
      res.status = 503;
      return;
    }
    if (manifest_trickles) {
      // A declared length of 1000 bytes sent one space every 250 ms, so a client waiting for the
      // whole body receives the head and then almost nothing.
      res.set_content_provider(1000, "application/json",
                               [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(250));
                                 sink.write(" ", 1);
                                 return true;
                               });
      return;
    }
    res.status = manifest_status;
    res.set_content(manifest_status == 200 ? manifest_json() : "no manifest here", "application/json");
  };
  r.Get(std::string(MANIFEST_PATH),
        [this, serve_manifest_body](const httplib::Request&, httplib::Response& res) {
          if (!manifest_redirect.empty()) {
            res.set_redirect(manifest_redirect);
            return;
          }
          serve_manifest_body(res);
        });
  // Each hop redirects to the next lower number: /hop/3 goes to /hop/2, /hop/1, /hop/0, and only
  // /hop/0 serves the manifest, after three redirects.
  r.Get(R"(/hop/(\d+))", [serve_manifest_body](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1].str());
    if (n > 0) {
      res.set_redirect("/hop/" + std::to_string(n - 1));
      return;
    }
    serve_manifest_body(res);
  });
  auto serve_launcher_body = [this](httplib::Response& res) {
    res.status = launcher_status;
    if (launcher_status != 200) {
      res.set_content("no launcher here", "text/plain");
      return;
    }
    // Chunks are at most 16 KiB and never pass cut_after or stall_after. With cut_after 50000 the
    // writes cover 0–16384, 16384–32768, 32768–49152 and 49152–50000; the call at offset 50000
    // returns false.
    res.set_content_provider(body.size(), "application/octet-stream",
                             [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (offset >= cut_after) {
                                 return false;  // drops the connection mid-body
                               }
                               // After the release it returns false, so the connection drops
                               // instead of sending the rest.
                               if (offset >= stall_after) {
                                 server->wait_until_released();
                                 return false;
                               }
                               if (chunk_delay.count() > 0) {
                                 std::this_thread::sleep_for(chunk_delay);
                               }
                               const std::size_t end =
                                   std::min({offset + length, offset + 16 * 1024, cut_after, stall_after});
                               sink.write(body.data() + offset, end - offset);
                               return true;
                             });
  };
  auto serve_launcher_route = [this, serve_launcher_body](httplib::Response& res) {
    if (!launcher_redirect.empty()) {
      res.set_redirect(launcher_redirect);
      return;
    }
    serve_launcher_body(res);
  };
  r.Get(
      std::string(LAUNCHER_DOWNLOAD_PATH),
      [serve_launcher_route](const httplib::Request&, httplib::Response& res) { serve_launcher_route(res); });
  r.Get(std::string(DIGEST_DIR_PATH) + "[0-9a-f]{64}",
        [this, serve_launcher_route](const httplib::Request& req, httplib::Response& res) {
          // The key is the 64-hex name alone, without the folder, and digest_files wins over every
          // other setting on this route.
          if (const auto own = digest_files.find(req.path.substr(DIGEST_DIR_PATH.size()));
              own != digest_files.end()) {
            res.set_content(own->second, "application/octet-stream");
            return;
          }
          if (digest_status != 200) {
            res.status = digest_status;
            res.set_content("no such release", "text/plain");
            return;
          }
          // Only reached with digest_status 200, so a test needs digest_status left at 200 for
          // digest_body to be served.
          if (digest_body) {
            if (!digest_body_etag.empty()) {
              res.set_header("ETag", digest_body_etag);
            }
            res.set_content(*digest_body, "application/octet-stream");
            return;
          }
          serve_launcher_route(res);
        });
  r.Get(std::string(PATCH_DIR_PATH) + "[0-9a-f]{64}/[0-9a-f]{64}\\.zst",
        [this](const httplib::Request& req, httplib::Response& res) {
          const auto found = patches.find(req.path);
          if (found == patches.end()) {
            res.status = patch_status;
            res.set_content("no such patch", "text/plain");
            return;
          }
          const std::string& patch = found->second;
          // Whether this answer is cut is decided once per request and captured, so the countdown
          // in patch_cuts does not affect a body already being sent.
          const bool cut = patch_cuts > 0;
          if (cut) {
            --patch_cuts;
          }
          // The default ETag comes from the size: a 1234-byte patch is served with "patch-1234" in
          // quotes.
          const std::string etag =
              patch_etag.empty() ? "\"patch-" + std::to_string(patch.size()) + "\"" : patch_etag;
          res.set_header("ETag", etag);
          // If-Range naming another version of the file: this one whole, as
          // nginx answers (the server library would send the part).
          if (req.has_header("If-Range") && req.get_header_value("If-Range") != etag) {
            // Emptying the parsed ranges makes the server library send the whole body with 200
            // instead of the part asked for.
            const_cast<httplib::Request&>(req).ranges.clear();
          }
          if (patch.empty()) {
            res.set_content("", "application/zstd");  // a provider of no bytes never ends
            return;
          }
          res.set_content_provider(
              patch.size(), "application/zstd",
              [&patch, cut, this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (cut && offset >= patch_cut_after) {
                  return false;
                }
                std::size_t end = std::min(offset + length, offset + 16 * 1024);
                if (cut) {
                  end = std::min(end, patch_cut_after);
                }
                sink.write(patch.data() + offset, end - offset);
                return true;
              });
        });
  r.Get("/launcher/linux/manifest/[0-9a-f]{64}\\.minisig",
        [this](const httplib::Request&, httplib::Response& res) {
          res.status = digest_signature_status;
          res.set_content(digest_signature_status == 200 ? digest_signature : "no signature here",
                          "application/octet-stream");
        });
  r.Get(std::string(SIGNATURE_PATH), [this](const httplib::Request&, httplib::Response& res) {
    res.status = signature_status;
    res.set_content(signature_status == 200 ? signature : "no signature here", "application/octet-stream");
  });
  // Each route captures a pointer to its member, so a string set after start_server is still the
  // one served; empty means 404.
  for (const auto& [path, text] : {std::pair{KEY_STATEMENT_PATH, &key_statement},
                                   std::pair{KEY_STATEMENT_SIGNATURE_PATH, &key_statement_signature}}) {
    r.Get(std::string(path), [served = text](const httplib::Request&, httplib::Response& res) {
      res.status = served->empty() ? 404 : 200;
      res.set_content(served->empty() ? std::string("no such file") : *served, "application/octet-stream");
    });
  }
  r.Get(std::string(KEY_CHAIN_DIR_PATH) + "[0-9a-f]{64}\\.txt(\\.minisig)?",
        [this](const httplib::Request& req, httplib::Response& res) {
          const auto found = key_chain_files.find(req.path);
          res.status = found == key_chain_files.end() ? 404 : 200;
          res.set_content(found == key_chain_files.end() ? std::string("no such file") : found->second,
                          "application/octet-stream");
        });
  r.Get("/elsewhere/lv-launcher",
        [serve_launcher_body](const httplib::Request&, httplib::Response& res) { serve_launcher_body(res); });
}

// Empty arguments mean the shared test certificate for 127.0.0.1. A launcher must be installed
// before this call for patch_path and with_digest_requests to expect a patch request.
void UpdateRun::start_server(const std::string& cert, const std::string& key) {
  server = std::make_unique<TestHttpsServer>(cert.empty() ? shared_pki().server_cert : cert,
                                             key.empty() ? shared_pki().server_key : key);
  register_routes();
  server->start();
  // The launcher a run finds installed decides the patch it asks for.
  const Result<std::string> installed = read_file(launcher());
  installed_sha256 = installed ? sha256_hex(*installed) : std::string();
}

std::string UpdateRun::patch_path() const {
  // No patch is expected when nothing was installed, when the manifest digest is not 64 hex
  // digits, or when it equals the installed digest after lower-casing, so an upper-case copy of
  // the installed digest still yields no patch.
  const bool hex = manifest.sha256.size() == 64 && std::ranges::all_of(manifest.sha256, [](char c) {
                     return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                   });
  std::string lower = manifest.sha256;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (installed_sha256.empty() || !hex || lower == installed_sha256) {
    return {};
  }
  return std::string(PATCH_DIR_PATH) + installed_sha256 + "/" + lower + ".zst";
}

// An override beats the running server, and with no server the closed port is used.
std::string UpdateRun::base_url() const {
  if (!base_url_override.empty()) {
    return base_url_override;
  }
  return server ? server->base_url() : unreachable_base;
}

std::string UpdateRun::manifest_url() const {
  return base_url() + std::string(MANIFEST_PATH);
}

std::string UpdateRun::launcher_url() const {
  return digest_status == 200 ? base_url() + digest_path() : fixed_launcher_url();
}

std::string UpdateRun::fixed_launcher_url() const {
  return base_url() + std::string(LAUNCHER_DOWNLOAD_PATH);
}

std::string UpdateRun::signature_url() const {
  return base_url() + std::string(SIGNATURE_PATH);
}

// Only A–F are lowered; any other character, including non-hex ones, passes through unchanged.
std::string UpdateRun::digest_path() const {
  std::string path(DIGEST_DIR_PATH);
  for (const char c : manifest.sha256) {
    path += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return path;
}

std::string UpdateRun::digest_signature_path() const {
  return "/launcher/linux/manifest/" + sha256_hex(manifest_text.empty() ? manifest_json() : manifest_text) +
         ".minisig";
}

namespace {

// The answers that tell the program a server has no digest-named files.
bool digest_body_missing_status(int status) {
  return status == 404 || status == 403 || status == 410;
}

}  // namespace

// Example, with a launcher installed and digest_status 404: {MANIFEST_PATH, SIGNATURE_PATH,
// LAUNCHER_DOWNLOAD_PATH} becomes the manifest, the digest-named signature, the fixed signature,
// the patch, the digest-named launcher and the fixed launcher. The signature branch does not
// continue, so the fixed name is appended after its digest-named one.
std::vector<std::string> UpdateRun::with_digest_requests(const std::vector<std::string>& requests) const {
  std::vector<std::string> out;
  bool patch_asked = false;
  for (const std::string& p : requests) {
    if (p == SIGNATURE_PATH) {
      out.push_back(digest_signature_path());
    }
    if (p == LAUNCHER_DOWNLOAD_PATH) {
      // patch_asked makes only the first launcher download of the list follow a patch request.
      if (!patch_asked && !patch_path().empty()) {
        out.push_back(patch_path());
      }
      patch_asked = true;
      out.push_back(digest_path());
      // Only a path that says it has no such file sends the run on to the
      // fixed name straight away.
      const int answered = digest_status != 200 ? digest_status : digest_body ? 200 : launcher_status;
      if (launcher_redirect.empty() && digest_body_missing_status(answered)) {
        out.push_back(p);
      }
      continue;
    }
    if (p == FIXED_NAME_RETRY) {
      out.emplace_back(LAUNCHER_DOWNLOAD_PATH);
      continue;
    }
    out.push_back(p);
  }
  return out;
}

// The CA is passed as PEM bytes, so the worker never reads the CA file.
WorkerSettings UpdateRun::settings() const {
  WorkerSettings s;
  s.server = ServerConfig{base_url(), shared_pki().ca_pem};
  return s;
}

// The worker is joined before out is returned, so the repaint callback's references to out and
// status never outlive them.
Outcome UpdateRun::run(WorkerSettings s) {
  Outcome out;
  const StatusHandle status = make_status_handle();
  // set_status requests one repaint per write, on the worker thread, after
  // the value is stored: a snapshot there is the value just written.
  const RepaintHandle repaint([&out, &status] { out.writes.push_back(snapshot(status)); });
  s.on_launched = [&out] { ++out.launched; };
  std::thread worker([&] { run_worker(InstallPaths{install_dir}, status, repaint, s); });
  worker.join();
  out.final_status = snapshot(status);
  return out;
}

std::string UpdateRun::launcher() const {
  return launcher_path(install_dir);
}
std::string UpdateRun::tmp() const {
  return launcher_tmp_path(install_dir);
}
std::string UpdateRun::old() const {
  return launcher_old_path(install_dir);
}
std::string UpdateRun::state() const {
  return state_file_path(install_dir);
}

// A failing launcher write returns before the state file is written, leaving the install half
// done.
void UpdateRun::install(std::string_view content, std::string_view version, unsigned mode) {
  ASSERT_OK(write_file(launcher(), content, mode));
  ASSERT_OK(write_file(state(), state_bytes(version)));
}

}  // namespace lv::test
