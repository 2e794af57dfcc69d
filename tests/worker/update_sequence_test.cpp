// The whole update sequence against an HTTPS server of our own: status values
// written, requests the server saw and files left on disk.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/build_id.hpp"
#include "app/version.hpp"
#include "app_logic/update_attempts.hpp"
#include "install/install_paths.hpp"
#include "support/launcher_report.hpp"
#include "support/update_run_fixture.hpp"

namespace lv::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Short names for the manifest and download paths, used in the expected request lists below.
constexpr std::string_view M = MANIFEST_PATH;
constexpr std::string_view D = LAUNCHER_DOWNLOAD_PATH;

// The file system's view of a path, to show it was left alone.
struct Snapshot {
  // False when lstat fails. Two missing paths then compare equal, so "left alone" also covers
  // "still absent".
  bool present = false;
  // File type and permission bits together. A file replaced by a link, or a changed mode, makes
  // the snapshots differ.
  mode_t type_and_mode = 0;
  std::string content;
  // Filled only for a symbolic link. For a regular file, content is filled instead.
  std::string link_target;
  bool operator==(const Snapshot&) const = default;
};

// Uses lstat, so a link is recorded as the link itself, even when it dangles, rather than as its
// target.
Snapshot take(const std::string& path) {
  Snapshot s;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    return s;
  }
  s.present = true;
  s.type_and_mode = st.st_mode;
  if (S_ISREG(st.st_mode)) {
    s.content = read_file(path).value_or("");
  } else if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink adds no terminating NUL, so exactly n bytes are taken. A failed call (n is -1)
    // leaves the target empty.
    s.link_target.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return s;
}

// Keeps only the Downloading status writes of a run, in the order they were written.
std::vector<Downloading> downloads(const Outcome& out) {
  std::vector<Downloading> d;
  for (const UpdateStatus& s : out.writes) {
    if (const auto* p = std::get_if<Downloading>(&s)) {
      d.push_back(*p);
    }
  }
  return d;
}

// The next search starts after the inserted value, so a value that contains the key is not
// replaced again.
std::string replace_all(std::string text, std::string_view key, std::string_view value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// Only a to f are raised, which is enough for a lowercase hex digest: "ab12" becomes "AB12".
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
}

// Turns string_view literals such as M and D into the owned strings that request lists hold.
std::vector<std::string> paths(std::initializer_list<std::string_view> list) {
  return {list.begin(), list.end()};
}

// Each Downloading write follows the bytes written so far, against the
// manifest's size, with progress computed in single precision.
void expect_download_writes(const Outcome& out, std::size_t body_size, std::uint64_t total) {
  const std::vector<Downloading> d = downloads(out);
  ASSERT_FALSE(d.empty());
  std::uint64_t last = 0;
  for (const Downloading& w : d) {
    EXPECT_GT(w.downloaded, last);
    last = w.downloaded;
    EXPECT_EQ(w.total, total);
    const float expected = static_cast<float>(w.downloaded) / static_cast<float>(total);
    // With a total of 0 the quotient is infinite or NaN, and NaN never equals itself. Only
    // non-finiteness is required then.
    if (std::isfinite(expected)) {
      EXPECT_EQ(w.progress, expected);
    } else {
      EXPECT_FALSE(std::isfinite(w.progress));
    }
  }
  // The last write counts the whole body even when the manifest size differs, as in the short-body
  // case where the total is larger.
  EXPECT_EQ(d.back().downloaded, body_size);
}

// ---------------------------------------------------------------------------
// Runs that end by starting a launcher.

struct LaunchCase {
  const char* name;
  // Sets up the server and the install before the run. Cases that leave the server unstarted test
  // an unreachable server.
  std::function<void(UpdateRun&)> arrange;
  std::vector<std::string> requests;  // paths, in order; "D" stands for the download
  bool updates;                       // a new launcher is installed
  bool old_may_remain = false;        // a directory set aside cannot be deleted
  // By default the last Downloading write must show exactly 1.0F. The short-body case replaces
  // this with "below 1".
  std::function<bool(float)> last_progress = [](float p) { return p == 1.0F; };
};

// An empty fixture: each case builds its own UpdateRun, so no state carries from one case to the
// next.
class UpdateSequence : public ::testing::Test {};

TEST_F(UpdateSequence, RunsThatStartTheLauncher) {
  const std::vector<LaunchCase> cases = {
      {"first install", [](UpdateRun& f) { f.start_server(); }, paths({M, D}), true},
      {"update over an older version",
       [](UpdateRun& f) {
         f.install(OLD_LAUNCHER, "1.0");
         f.start_server();
       },
       paths({M, D}), true},
      {"already current: no download",
       [](UpdateRun& f) {
         // The installed bytes and version match the manifest, so only the manifest is asked for.
         f.install(f.body, "2.0");
         f.start_server();
       },
       paths({M}), false},
      {"same version, different file: downloads again",
       [](UpdateRun& f) {
         // The version matches but the bytes do not, and a new download is still expected: the
         // version alone does not mark the launcher current.
         f.install(OLD_LAUNCHER, "2.0");
         f.start_server();
       },
       paths({M, D}), true},
      {"server unreachable, launcher installed", [](UpdateRun& f) { f.install(OLD_LAUNCHER, "1.0"); },
       paths({}), false},
      {"manifest 404, launcher installed",
       [](UpdateRun& f) {
         f.install(OLD_LAUNCHER, "1.0");
         // A failed manifest with a launcher installed still ends in Launching, starting the old
         // launcher unchanged.
         f.manifest_status = 404;
         f.start_server();
       },
       paths({M}), false},
      {"manifest 500, launcher installed",
       [](UpdateRun& f) {
         f.install(OLD_LAUNCHER, "1.0");
         f.manifest_status = 500;
         f.start_server();
       },
       paths({M}), false},
      {"invalid manifest, launcher installed",
       [](UpdateRun& f) {
         f.install(OLD_LAUNCHER, "1.0");
         // The manifest has no sha256 member, which makes it invalid even though it is well-formed
         // JSON.
         f.manifest_text = R"({"version": "2.0", "size": 3})";
         f.start_server();
       },
       paths({M}), false},
      {"manifest stalls, launcher installed (limit fires)",
       [](UpdateRun& f) {
         f.install(OLD_LAUNCHER, "1.0");
         f.manifest_stalls = true;
         f.start_server();
       },
       paths({M}), false},
      {"one redirect is followed",
       [](UpdateRun& f) {
         f.manifest_redirect = "/hop/0";
         f.start_server();
       },
       paths({M, "/hop/0", D}), true},
      {"ten redirects are followed",
       [](UpdateRun& f) {
         // "/hop/9" leads through ten redirects in all, the most that are followed. "/hop/10" at
         // 746 makes eleven and is refused.
         f.manifest_redirect = "/hop/9";
         f.start_server();
       },
       paths({M, "/hop/9", "/hop/8", "/hop/7", "/hop/6", "/hop/5", "/hop/4", "/hop/3", "/hop/2", "/hop/1",
              "/hop/0", D}),
       true},
      {"download redirected within https",
       [](UpdateRun& f) {
         f.launcher_redirect = "/elsewhere/lv-launcher";
         f.start_server();
       },
       paths({M, D, "/elsewhere/lv-launcher"}), true},
      {"manifest of exactly 1 MiB",
       [](UpdateRun& f) {
         std::string text = "{\"version\": \"2.0\", \"sha256\": \"" + f.manifest.sha256 +
                            "\", \"size\": " + std::to_string(f.manifest.size) + ", \"pad\": \"";
         text += std::string((1U << 20) - text.size() - 2, 'x');
         text += "\"}";
         f.manifest_text = text;
         f.start_server();
       },
       paths({M, D}), true},
      {"body shorter than size: progress ends below 1",
       [](UpdateRun& f) {
         // The manifest size is 1000 bytes more than the body, yet the run still installs, and the
         // progress it reports ends below 1.
         f.manifest.size = f.body.size() + 1000;
         f.start_server();
       },
       paths({M, D}), true, false, [](float p) { return p < 1.0F; }},
      {"stale .tmp and .old from an earlier run",
       [](UpdateRun& f) {
         f.install(OLD_LAUNCHER, "1.0");
         // A leftover .tmp of 300 KiB is larger than the body. The run must replace it, and
         // nothing of it may remain.
         ASSERT_OK(write_file(f.tmp(), std::string(300 * 1024, 'j')));
         ASSERT_OK(write_file(f.old(), "stale old launcher"));
         f.start_server();
       },
       paths({M, D}), true},
      {"launcher is a directory",
       [](UpdateRun& f) {
         // A non-empty directory sits at the launcher path, and the state says 2.0 is current, yet
         // a download is expected. old_may_remain allows for a set-aside directory that stays
         // behind.
         ASSERT_EQ(::mkdir(f.launcher().c_str(), 0755), 0);
         ASSERT_OK(write_file(f.launcher() + "/inside", "x"));
         ASSERT_OK(write_file(f.state(), state_bytes("2.0")));
         f.start_server();
       },
       paths({M, D}), true, true},
      {"launcher not executable and out of date",
       [](UpdateRun& f) {
         f.install(OLD_LAUNCHER, "1.0", 0644);
         f.start_server();
       },
       paths({M, D}), true},
      {"launcher a dangling link",
       [](UpdateRun& f) {
         // A dangling link with state 2.0 counts as no usable launcher, so a download is expected.
         ASSERT_EQ(::symlink("nowhere", f.launcher().c_str()), 0);
         ASSERT_OK(write_file(f.state(), state_bytes("2.0")));
         f.start_server();
       },
       paths({M, D}), true},
  };

  for (const LaunchCase& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    c.arrange(f);
    WorkerSettings s = f.settings();
    // A one-second stall limit keeps the stalling-manifest case short. The other cases never reach
    // it.
    s.limits.stalled = seconds(1);
    // Snapshots are taken after arrange, so the no-update cases compare with the tree the case set
    // up.
    const Snapshot launcher_before = take(f.launcher());
    const Snapshot state_before = take(f.state());

    const Outcome out = f.run(s);

    EXPECT_EQ(out.launched, 1);
    EXPECT_EQ(out.final_status, UpdateStatus(Launching{}));
    ASSERT_FALSE(out.writes.empty());
    EXPECT_EQ(out.writes.back(), UpdateStatus(Launching{}));
    const std::vector<std::string> expected = f.with_digest_requests(c.requests);
    // No server object exists when the case never started one. Its expected request list is then
    // empty.
    EXPECT_EQ(f.server ? f.server->paths() : std::vector<std::string>{}, expected);

    if (c.updates) {
      expect_download_writes(out, f.body.size(), f.manifest.size);
      if (const std::vector<Downloading> d = downloads(out); !d.empty()) {
        EXPECT_TRUE(c.last_progress(d.back().progress)) << d.back().progress;
      }
      // Besides the Downloading writes, only the final Launching is written, with nothing in
      // between.
      EXPECT_EQ(out.writes.size(), downloads(out).size() + 1);  // then Launching
      EXPECT_EQ(take(f.launcher()).content, f.body);
      // The installed launcher is 0755 whatever mode the old file had.
      EXPECT_EQ(file_mode(f.launcher()), 0755U);
      EXPECT_EQ(read_file(f.state()), state_bytes(f.manifest.version));
      EXPECT_FALSE(path_exists(f.tmp()));
      if (!c.old_may_remain) {
        EXPECT_FALSE(path_exists(f.old()));
      }
    } else {
      EXPECT_EQ(out.writes.size(), 1U);  // Launching straight after Checking
      // For runs that do not update, the launcher and state must match the earlier snapshot in
      // type, mode and bytes.
      EXPECT_EQ(take(f.launcher()), launcher_before);
      EXPECT_EQ(take(f.state()), state_before);
    }
  }
}

// ---------------------------------------------------------------------------
// Runs that end in Failed. {M} and {D} stand for the manifest and download
// URLs, {F} for the fixed name a download falls back to.

struct FailCase {
  const char* name;
  std::function<void(UpdateRun&, WorkerSettings&)> arrange;
  // May hold the placeholders {M}, {D}, {F}, {SHA} and {SHA_UPPER}, which are filled in at 888 to
  // 892 once the server's URLs are known.
  std::string message;
  std::vector<std::string> requests;
  // When set, .tmp must hold a strict prefix of the body. Otherwise .tmp must be just as it was
  // before the run.
  bool partial_tmp = false;  // the download broke off: its start stays in .tmp
};

TEST_F(UpdateSequence, RunsThatFail) {
  // A well-formed digest that the body never matches, used for the hash mismatch case.
  const std::string other_digest = sha256_hex("something else");
  const std::vector<FailCase> cases = {
      {"server unreachable, nothing installed", [](UpdateRun&, WorkerSettings&) {},
       "Cannot reach update server: error sending request for url ({M})", paths({})},
      {"manifest 404",
       [](UpdateRun& f, WorkerSettings&) {
         f.manifest_status = 404;
         f.start_server();
       },
       "Cannot reach update server: HTTP status client error (404 Not Found) for url ({M})", paths({M})},
      {"manifest 500",
       [](UpdateRun& f, WorkerSettings&) {
         f.manifest_status = 500;
         f.start_server();
       },
       "Cannot reach update server: HTTP status server error (500 Internal Server Error) for url ({M})",
       paths({M})},
      {"manifest 503",
       [](UpdateRun& f, WorkerSettings&) {
         f.manifest_status = 503;
         f.start_server();
       },
       "Cannot reach update server: HTTP status server error (503 Service Unavailable) for url ({M})",
       paths({M})},
      {"invalid manifest",
       [](UpdateRun& f, WorkerSettings&) {
         f.manifest_text = "not json";
         f.start_server();
       },
       "Cannot reach update server: error decoding response body", paths({M})},
      {"manifest over 1 MiB",
       [](UpdateRun& f, WorkerSettings&) {
         std::string text = "{\"version\": \"2.0\", \"sha256\": \"" + f.manifest.sha256 +
                            "\", \"size\": " + std::to_string(f.manifest.size) + ", \"pad\": \"";
         text += std::string((1U << 20) - text.size() - 1, 'x');
         text += "\"}";
         f.manifest_text = text;
         f.start_server();
       },
       "Cannot reach update server: error decoding response body", paths({M})},
      {"eleven redirects are refused",
       [](UpdateRun& f, WorkerSettings&) {
         f.manifest_redirect = "/hop/10";
         f.start_server();
       },
       "Cannot reach update server: error following redirect for url ({M})",
       paths({M, "/hop/10", "/hop/9", "/hop/8", "/hop/7", "/hop/6", "/hop/5", "/hop/4", "/hop/3", "/hop/2",
              "/hop/1"})},
      {"manifest redirect to http:// is refused",
       [](UpdateRun& f, WorkerSettings&) {
         // The target is plain http on a closed port. The redirect is refused without any request
         // being made there, so the server sees only the manifest.
         f.manifest_redirect = "http://127.0.0.1:" + std::to_string(closed_port()) + "/manifest.json";
         f.start_server();
       },
       "Cannot reach update server: error following redirect for url ({M})", paths({M})},
      {"untrusted certificate",
       [](UpdateRun& f, WorkerSettings&) {
         // The TLS handshake fails, so no request reaches the server and the list of paths stays
         // empty.
         f.start_server(shared_pki().untrusted_cert, shared_pki().untrusted_key);
       },
       "Cannot reach update server: error sending request for url ({M})", paths({})},
      {"certificate for another host",
       [](UpdateRun& f, WorkerSettings&) {
         f.start_server(shared_pki().wrong_host_cert, shared_pki().wrong_host_key);
       },
       "Cannot reach update server: error sending request for url ({M})", paths({})},
      {"system roots do not trust our test CA",
       [](UpdateRun& f, WorkerSettings& s) {
         f.start_server();
         // With no CA given, the client falls back to the system roots, which do not include the
         // test CA.
         s.server.ca_pem.clear();
       },
       "Cannot reach update server: error sending request for url ({M})", paths({})},
      {"manifest stalls before its head (limit fires)",
       [](UpdateRun& f, WorkerSettings& s) {
         f.manifest_stalls = true;
         s.limits.stalled = seconds(1);
         f.start_server();
       },
       "Cannot reach update server: error sending request for url ({M})", paths({M})},
      {"manifest trickles past its overall limit",
       [](UpdateRun& f, WorkerSettings& s) {
         f.manifest_trickles = true;
         // The trickling manifest never pauses long enough to hit the stall limit, so only the 1.5
         // s overall manifest limit can end it.
         s.limits.manifest_total = milliseconds(1500);
         f.start_server();
       },
       "Cannot reach update server: error decoding response body", paths({M})},
      {"TLS handshake never answered (connect limit fires)",
       [](UpdateRun& f, WorkerSettings& s) {
         // A listener that accepts the connection but never answers TLS. Only the 500 ms connect
         // limit ends the wait.
         f.silent = std::make_unique<SilentListener>();
         f.base_url_override = "https://127.0.0.1:" + std::to_string(f.silent->port());
         s.server.base_url = f.base_url_override;
         s.limits.connect = milliseconds(500);
       },
       "Cannot reach update server: error sending request for url ({M})", paths({})},
      {"download 404, old launcher kept",
       [](UpdateRun& f, WorkerSettings&) {
         f.install(OLD_LAUNCHER, "1.0");
         // The 404 message names the fixed-name URL {F}, while the 500 case below names the
         // download URL {D}.
         f.launcher_status = 404;
         f.start_server();
       },
       "Download failed: HTTP status client error (404 Not Found) for url ({F})", paths({M, D})},
      {"download 500",
       [](UpdateRun& f, WorkerSettings&) {
         f.install(OLD_LAUNCHER, "1.0");
         f.launcher_status = 500;
         f.start_server();
       },
       "Download failed: HTTP status server error (500 Internal Server Error) for url ({D})", paths({M, D})},
      {"download redirect to http:// is refused",
       [](UpdateRun& f, WorkerSettings&) {
         f.install(OLD_LAUNCHER, "1.0");
         f.launcher_redirect = "http://127.0.0.1:" + std::to_string(closed_port()) + "/lv-launcher";
         f.start_server();
       },
       "Download failed: error following redirect for url ({D})", paths({M, D})},
      {"body cut off mid-way",
       [](UpdateRun& f, WorkerSettings&) {
         f.install(OLD_LAUNCHER, "1.0");
         // The connection is cut after 64 KiB, and partial_tmp expects those first bytes to stay
         // in .tmp.
         f.cut_after = 64 * 1024;
         f.start_server();
       },
       "Download failed: error decoding response body", paths({M, D}), true},
      {"body stalls mid-way (limit fires)",
       [](UpdateRun& f, WorkerSettings& s) {
         f.install(OLD_LAUNCHER, "1.0");
         f.stall_after = 64 * 1024;
         s.limits.stalled = seconds(1);
         f.start_server();
       },
       "Download failed: error decoding response body", paths({M, D}), true},
      {"body longer than size: refused at its Content-Length",
       [](UpdateRun& f, WorkerSettings&) {
         f.install(OLD_LAUNCHER, "1.0");
         // The body is 1000 bytes longer than the manifest size. The refusal comes from the
         // announced length, 204800 against 203800, before the body is accepted.
         f.manifest.size = f.body.size() - 1000;
         f.start_server();
       },
       "Download failed: the server announced 204800 bytes, more than the 203800 expected", paths({M, D})},
      {"size 0, body not empty",
       [](UpdateRun& f, WorkerSettings&) {
         f.install(OLD_LAUNCHER, "1.0");
         f.manifest.size = 0;
         f.start_server();
       },
       "Download failed: the server announced 204800 bytes, more than the 0 expected", paths({M, D})},
      {"hash mismatch",
       [other_digest](UpdateRun& f, WorkerSettings&) {
         f.install(OLD_LAUNCHER, "1.0");
         // A wrong digest is expected to trigger one more request, FIXED_NAME_RETRY, before the
         // run fails.
         f.manifest.sha256 = other_digest;
         f.start_server();
       },
       "Download failed: Hash mismatch: expected " + other_digest + ", got {SHA}",
       paths({M, D, FIXED_NAME_RETRY})},
      {"upper-case digest never matches, even for the installed file: nothing is downloaded",
       [](UpdateRun& f, WorkerSettings&) {
         f.install(f.body, "2.0");
         // The digest is compared exactly as written, so an upper-case one fails even for the
         // right installed file, and no download is made.
         f.manifest.sha256 = upper(f.manifest.sha256);
         f.start_server();
       },
       "Download failed: Hash mismatch: expected {SHA_UPPER}, got {SHA}", paths({M})},
      {"current launcher not executable",
       [](UpdateRun& f, WorkerSettings&) {
         // The version and bytes are current, so nothing is downloaded, but the 0644 file cannot
         // be started.
         f.install(f.body, "2.0", 0644);
         f.start_server();
       },
       "Failed to launch: Failed to start launcher", paths({M})},
      {"launcher a directory, server unreachable",
       [](UpdateRun& f, WorkerSettings&) { ASSERT_EQ(::mkdir(f.launcher().c_str(), 0755), 0); },
       "Failed to launch: Failed to start launcher", paths({})},
      {"launcher a dangling link, server unreachable",
       [](UpdateRun& f, WorkerSettings&) { ASSERT_EQ(::symlink("nowhere", f.launcher().c_str()), 0); },
       "Cannot reach update server: error sending request for url ({M})", paths({})},
  };

  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    WorkerSettings s = f.settings();
    c.arrange(f, s);
    // Set after arrange because start_server may only now have chosen the port.
    s.server.base_url = f.base_url();  // the server may have started just now
    const Snapshot launcher_before = take(f.launcher());
    const Snapshot state_before = take(f.state());
    // Recorded so cases without partial_tmp can check that .tmp exists after the run exactly when
    // it existed before.
    const bool tmp_before = path_exists(f.tmp());

    const Outcome out = f.run(s);

    std::string message = replace_all(c.message, "{M}", f.manifest_url());
    message = replace_all(message, "{D}", f.launcher_url());
    message = replace_all(message, "{F}", f.fixed_launcher_url());
    message = replace_all(message, "{SHA_UPPER}", upper(sha256_hex(f.body)));
    message = replace_all(message, "{SHA}", sha256_hex(f.body));
    // The whole Failed value must match, including the filled-in message text.
    EXPECT_EQ(out.final_status, UpdateStatus(Failed{message}));
    EXPECT_EQ(out.launched, 0);
    ASSERT_FALSE(out.writes.empty());
    EXPECT_EQ(out.writes.back(), out.final_status);
    // Every write before the last is Downloading or Launching. Launching can come right before
    // Failed in the "Failed to launch" cases.
    for (std::size_t i = 0; i + 1 < out.writes.size(); ++i) {
      EXPECT_TRUE(std::holds_alternative<Downloading>(out.writes[i]) ||
                  std::holds_alternative<Launching>(out.writes[i]));
    }
    const std::vector<std::string> expected = f.with_digest_requests(c.requests);
    EXPECT_EQ(f.server ? f.server->paths() : std::vector<std::string>{}, expected);
    // No failure here comes after the launcher was replaced: all is as it was.
    EXPECT_EQ(take(f.launcher()), launcher_before);
    EXPECT_EQ(take(f.state()), state_before);
    // A failed run never leaves a set-aside .old behind.
    EXPECT_FALSE(path_exists(f.old()));
    if (c.partial_tmp) {
      ASSERT_TRUE(path_exists(f.tmp()));
      const std::string part = read_file(f.tmp()).value_or("");
      EXPECT_LT(part.size(), f.body.size());
      // The partial file must be a true prefix: shorter than the body and byte-equal to its start.
      EXPECT_EQ(part, f.body.substr(0, part.size()));
    } else {
      EXPECT_EQ(path_exists(f.tmp()), tmp_before);
    }
  }
}

// ---------------------------------------------------------------------------

TEST_F(UpdateSequence, RequestsArePlainHttp11GetsOnOneConnection) {
  UpdateRun f;
  f.prepare();
  f.start_server();
  const Outcome out = f.run();
  const auto& server = f.server;
  ASSERT_EQ(out.launched, 1);
  const std::vector<SeenRequest> seen = server->requests();
  // One request for the manifest and one for the launcher, with no retries or extra requests.
  ASSERT_EQ(seen.size(), 2U);  // manifest, digest-named launcher
  for (const SeenRequest& r : seen) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.headers.count("Accept"), 1U);
    EXPECT_EQ(r.headers.find("Accept")->second, "*/*");
    ASSERT_EQ(r.headers.count("User-Agent"), 1U);
    EXPECT_EQ(r.headers.find("User-Agent")->second,
              "lv-prelauncher/" LV_PRELAUNCHER_VERSION " (" LV_PRELAUNCHER_BUILD_LABEL ")");
    EXPECT_EQ(r.headers.count("Accept-Encoding"), 0U);
    EXPECT_EQ(r.headers.count("Referer"), 0U);
    // A first attempt asks for whole files.
    EXPECT_EQ(r.headers.count("Range"), 0U);
    EXPECT_EQ(r.headers.count("If-Range"), 0U);
  }
  // The download reuses the manifest's connection.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

// A cut or wrong upload at the digest-named URL (which an edge may hold for a
// year) is not the end: the fixed name is asked once in the same attempt,
// and only if it too is wrong does the download fail.
TEST_F(UpdateSequence, AWrongDigestNamedFileFallsBackToTheFixedNameOnce) {
  struct Case {
    const char* name;
    // A cut upload keeps the first third of the body. The other choice is the body with one bit
    // flipped, of the same length.
    bool digest_cut;   // else the other bytes of the same length
    bool fixed_wrong;  // the fixed name holds another release
    bool installs;
    // The cut file carries a validator, as on nginx: the program asks for
    // the rest of it and hears 416, since the file ends there.
    bool with_etag = false;
  };
  const Case cases[] = {
      {"cut upload at the digest URL, right fixed name", true, false, true},
      {"cut upload with a validator: 416 for the rest, then the fixed name", true, false, true, true},
      {"wrong bytes at the digest URL, right fixed name", false, false, true},
      {"both wrong", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    std::string other = f.body;
    // Flipping the lowest bit of the first byte keeps the length but changes the digest.
    other[0] = static_cast<char>(other[0] ^ 1);
    f.digest_body = c.digest_cut ? f.body.substr(0, f.body.size() / 3) : other;
    f.digest_body_etag = c.with_etag ? "\"cut-upload\"" : "";
    if (c.fixed_wrong) {
      const std::string right = f.body;
      // The fixed name now serves the wrong bytes, while the manifest still names the right digest
      // and size, so neither URL can satisfy it.
      f.body = other;
      f.manifest = LauncherManifest{"2.0", sha256_hex(right), right.size()};
    }
    f.start_server();
    const Outcome out = f.run();
    std::vector<std::string> asked = {std::string(MANIFEST_PATH), f.digest_path()};
    if (c.with_etag) {
      asked.push_back(f.digest_path());  // the rest, answered 416
    }
    // The fixed name is asked for exactly once, and always after every request to the digest URL.
    asked.push_back(std::string(LAUNCHER_DOWNLOAD_PATH));
    EXPECT_EQ(f.server->paths(), asked);
    if (c.installs) {
      EXPECT_EQ(out.launched, 1);
      EXPECT_EQ(read_file(f.launcher()).value_or(""), f.body);
    } else {
      EXPECT_EQ(out.launched, 0);
      const auto* failed = std::get_if<Failed>(&out.final_status);
      ASSERT_NE(failed, nullptr);
      // When both sources are wrong the run ends with a hash mismatch. Only the start of the
      // message is checked.
      EXPECT_TRUE(failed->message.starts_with("Download failed: Hash mismatch")) << failed->message;
    }
  }
}

TEST_F(UpdateSequence, HandsOverWithTheArgumentsInTheInstallDirectory) {
  UpdateRun f;
  f.prepare();
  const Result<std::string> stand_in =
      read_file(LV_STAND_IN_LAUNCHER).value_or("");  // a launcher that reports its start
  ASSERT_OK(stand_in);
  f.body = *stand_in;
  f.manifest = LauncherManifest{"3.1", sha256_hex(f.body), f.body.size()};
  f.start_server();
  WorkerSettings s = f.settings();
  // A space, an empty argument and a non-UTF-8 byte are used to show the arguments reach the
  // launcher unchanged and still separate.
  s.launcher_args = {"--profile", "two words", "", "\xff raw"};

  const Outcome out = f.run(s);

  ASSERT_EQ(out.launched, 1);
  const std::optional<LauncherReport> report =
      lv::test::wait_for_launcher_report(lv::test::stand_in_report_path(f.install_dir));
  ASSERT_TRUE(report.has_value());
  const LauncherReport& r = *report;
  // The launcher's first argument is its own path in the install directory, followed by the
  // settings' arguments in order.
  EXPECT_EQ(r.args, (std::vector<std::string>{f.launcher(), "--profile", "two words", "", "\xff raw"}));
  EXPECT_EQ(r.cwd, f.install_dir);
  EXPECT_EQ(r.fds, (std::vector<int>{0, 1, 2}));  // not the server connection
}

// Non-empty lines of /proc/self/task: the threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task"); d != nullptr) {
    while (const dirent* e = ::readdir(d)) {
      n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(d);
  }
  return n;
}

TEST_F(UpdateSequence, LeavesNoThreadBehind) {
  struct Case {
    const char* name;
    std::function<void(UpdateRun&)> arrange;
  };
  const Case cases[] = {
      {"update and launch", [](UpdateRun&) {}},
      {"download fails", [](UpdateRun& f) { f.launcher_status = 500; }},
      {"manifest stalls", [](UpdateRun& f) { f.manifest_stalls = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    c.arrange(f);
    f.start_server();
    WorkerSettings s = f.settings();
    s.limits.stalled = seconds(1);
    // Taken after start_server, so the server's own threads are counted on both sides of the
    // comparison.
    const std::size_t before = thread_count();
    const Outcome out = f.run(s);
    // The same count after the run means every thread the run started has ended, whether it
    // launched, failed or stalled.
    EXPECT_EQ(thread_count(), before);
  }
}

// Whatever is thrown in a run (out of memory, a bug) ends it as a failed run
// ends: Failed with one line, so the window shows the message and "Retry",
// and the next attempt, started the way "Retry" starts it, goes through.
TEST_F(UpdateSequence, AnythingThrownEndsInFailedAndRetryWorks) {
  struct Case {
    const char* name;
    std::function<void()> throw_it;
    const char* message;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "Update failed: out of memory"},
      {"a standard exception", [] { throw std::runtime_error("broken invariant"); },
       "Update failed: broken invariant"},
      {"anything else", [] { throw 42; }, "Update failed: unexpected error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    f.start_server();
    // Held in shared pointers because the settings, with their callbacks, are copied into the
    // worker started by UpdateAttempts.
    auto launched = std::make_shared<std::atomic<int>>(0);
    auto attempts_started = std::make_shared<std::atomic<int>>(0);
    WorkerSettings s = f.settings();
    s.on_launched = [launched] { launched->fetch_add(1); };
    // Only the first attempt fails.
    s.before_update = [attempts_started, throw_it = c.throw_it] {
      // fetch_add returns the earlier count, so only the call that finds 0 throws.
      if (attempts_started->fetch_add(1) == 0) {
        throw_it();
      }
    };
    UpdateAttempts attempts(InstallPaths{f.install_dir}, make_status_handle(Checking{}),
                            [s](InstallPaths paths, StatusHandle status, RepaintHandle repaint) {
                              run_worker(std::move(paths), std::move(status), std::move(repaint), s);
                            });
    // Polls every 5 ms for up to 20 s. It returns the last status seen, so a timeout shows the
    // actual status in the failure.
    const auto wait_for = [&](const UpdateStatus& wanted) {
      const auto deadline = std::chrono::steady_clock::now() + seconds(20);
      while (snapshot(attempts.status()) != wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return snapshot(attempts.status());
    };
    ASSERT_TRUE(attempts.start_check(RepaintHandle{}).has_value());
    EXPECT_EQ(wait_for(Failed{c.message}), UpdateStatus(Failed{c.message}));
    EXPECT_EQ(launched->load(), 0);

    // retry is called before start_check, which is how "Retry" starts the next attempt.
    attempts.retry();
    ASSERT_TRUE(attempts.start_check(RepaintHandle{}).has_value());
    EXPECT_EQ(wait_for(Launching{}), UpdateStatus(Launching{}));
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    // The callback can run after the status already reads Launching, so the launch count gets its
    // own wait.
    while (launched->load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(launched->load(), 1);
    EXPECT_EQ(read_file(f.launcher()), f.body);
  }
}

// What support reads when a player writes in: the log of a failed first
// run and of the Retry that installs, each event on a line of its own.
TEST_F(UpdateSequence, TheLogTellsWhatHappened) {
  UpdateRun f;
  f.prepare();
  // No server yet: the first attempt fails.
  const Outcome failed = f.run();
  ASSERT_TRUE(std::holds_alternative<Failed>(failed.final_status));
  f.start_server();
  const Outcome installed = f.run();
  ASSERT_EQ(installed.launched, 1);

  const std::string log = read_file(event_log_path(f.install_dir)).value_or("");
  // Every event line carries the process id in brackets, preceded by text ending in "Z". Each
  // fragment is anchored on that.
  const std::string pid = "Z [" + std::to_string(::getpid()) + "] ";
  // The fragments are searched in order, each after the previous one. Some end mid-line because
  // the elapsed time and the error detail vary from run to run.
  const std::string expected[] = {
      pid + "manifest: failed (transport)\n",
      pid + "failed: Cannot reach update server: error sending request for url (" + f.unreachable_base +
          "/launcher/linux/manifest.json): ",
      pid + "manifest: ok, version 2.0, sha256 " + f.manifest.sha256 + ", " + std::to_string(f.body.size()) +
          " bytes\n",
      pid + "decision: install version 2.0 (no launcher installed)\n",
      pid + "download: from " + f.launcher_url() + " (no validator), " + std::to_string(f.body.size()) +
          " bytes fetched + 0 taken over from an earlier attempt, in ",
      " s, 0 resumes; installed version 2.0\n",
      pid + "launcher: started\n",
  };
  std::size_t at = 0;
  for (const std::string& event : expected) {
    SCOPED_TRACE(event);
    const std::size_t found = log.find(event, at);
    ASSERT_NE(found, std::string::npos) << log;
    at = found + event.size();
  }
  // Six lines in all: two from the failed run and four from the run that installed.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
}

// A download that ends in a wrong digest says in the log which URL served
// what, at each URL asked: support tells a bad upload or a stale edge from a
// bad connection.
TEST_F(UpdateSequence, AFailedDownloadIsLoggedWithItsSource) {
  UpdateRun f;
  f.prepare();
  // The manifest names another digest, so both the digest URL and the fixed name deliver the right
  // size with the wrong bytes.
  f.manifest.sha256 = sha256_hex("another release");
  f.start_server();
  const Outcome out = f.run();
  ASSERT_TRUE(std::holds_alternative<Failed>(out.final_status));

  const std::string log = read_file(event_log_path(f.install_dir)).value_or("");
  const std::string size = std::to_string(f.body.size());
  // Twice the body: the digest URL and the fixed name each delivered the whole body within the
  // same attempt.
  const std::string both = std::to_string(2 * f.body.size());
  EXPECT_NE(log.find("] download: wrong bytes from " + f.launcher_url() + " (" + size + " of " + size +
                     " bytes, no validator); asking the fixed name\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] download: failed from " + f.fixed_launcher_url() + " (no validator), " + both +
                     " bytes fetched + 0 taken over from an earlier attempt, in "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" 0 resumes, " + size + " of " + size + " bytes held\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] failed: Download failed: Hash mismatch: expected " + f.manifest.sha256 + ", got " +
                     sha256_hex(f.body) + ": wrong bytes from " + f.fixed_launcher_url() + " (" + size +
                     " of " + size + " bytes, no validator)\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace lv::test
