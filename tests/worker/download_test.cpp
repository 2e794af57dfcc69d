// Where the launcher is fetched from: the release's digest-named URL first,
// and the fixed name when the server has no such file, or once when the
// bytes there do not match.
#include <string>
#include <vector>

#include "support/update_run_fixture.hpp"

namespace lv::test {
namespace {

// M and D shorten the manifest path and the fixed launcher path, which head and end the expected
// list of requests below.
constexpr std::string_view M = MANIFEST_PATH;
constexpr std::string_view D = LAUNCHER_DOWNLOAD_PATH;

class DigestUrl : public ::testing::Test {};

TEST_F(DigestUrl, FallsBackToTheFixedNameOnlyWhenTheServerHasNoSuchFile) {
  const std::string other_digest = sha256_hex("another release");
  struct Case {
    const char* name;
    int digest_status;
    // When set, the manifest names a digest the served body does not have, so the bytes fail
    // verification at both URLs.
    bool manifest_names_other_digest;  // the digest URL serves bytes that do not match
    bool falls_back;
    const char* message;  // empty: the launcher is installed and started
  };
  // The 404, 403 and 410 cases fall back to the fixed name. The 500, 503 and 401 cases fail at the
  // digest URL, and their message names that URL.
  const Case cases[] = {
      {"served there", 200, false, false, ""},
      {"404 Not Found", 404, false, true, ""},
      {"403 Forbidden, object storage's missing key", 403, false, true, ""},
      {"410 Gone", 410, false, true, ""},
      {"500 is a failed download", 500, false, false,
       "Download failed: HTTP status server error (500 Internal Server Error) for url ({X})"},
      {"503 is a failed download", 503, false, false,
       "Download failed: HTTP status server error (503 Service Unavailable) for url ({X})"},
      {"401 is a failed download", 401, false, false,
       "Download failed: HTTP status client error (401 Unauthorized) for url ({X})"},
      {"a digest mismatch is tried once more at the fixed name, then fails", 200, true, true,
       "Download failed: Hash mismatch: expected {O}, got {B}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fixture, so no server log or install directory carries over between
    // cases.
    UpdateRun f;
    f.prepare();
    f.install(OLD_LAUNCHER, "1.0");
    f.digest_status = c.digest_status;
    if (c.manifest_names_other_digest) {
      // The fixed name serves the same body, so the retry fails too; the message then reads
      // "expected {O}" (other_digest), "got {B}" (the body's real digest).
      f.manifest.sha256 = other_digest;
    }
    f.start_server();

    const Outcome out = f.run();

    // The vector comparison checks both the order of requests and that nothing else was asked for:
    // the manifest, the patch path, the digest path, and then the fixed name only on fallback.
    std::vector<std::string> expected{std::string(M), f.patch_path(), f.digest_path()};
    if (c.falls_back) {
      expected.emplace_back(D);
    }
    EXPECT_EQ(f.server->paths(), expected);
    if (std::string(c.message).empty()) {
      EXPECT_EQ(out.final_status, UpdateStatus(Launching{}));
      EXPECT_EQ(read_file(f.launcher()), f.body);
      EXPECT_EQ(read_file(f.state()), state_bytes("2.0"));
    } else {
      std::string message = c.message;
      // Only the first occurrence of a key is replaced; each placeholder appears at most once in
      // any message.
      const auto put = [&](std::string_view key, const std::string& value) {
        if (const auto at = message.find(key); at != std::string::npos) {
          message.replace(at, key.size(), value);
        }
      };
      // {X} is the digest URL, because that request is the one whose status failed.
      put("{X}", f.base_url() + f.digest_path());
      put("{O}", other_digest);
      put("{B}", sha256_hex(f.body));
      EXPECT_EQ(out.final_status, UpdateStatus(Failed{message}));
      // On failure the old launcher and its 1.0 state must survive.
      EXPECT_EQ(read_file(f.launcher()), OLD_LAUNCHER);
      EXPECT_EQ(read_file(f.state()), state_bytes("1.0"));
    }
  }
}

}  // namespace
}  // namespace lv::test
