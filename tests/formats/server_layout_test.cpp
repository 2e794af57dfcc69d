/*
 * Checks the build server's naming scheme: each helper's relative served path or absolute URL is
 * compared with a fixed string, malformed digests must give no URL, and only some HTTP failures
 * count as a missing digest-named file. Helpers that return an optional are read through value_or,
 * so a refused URL shows up as the placeholder text.
 */
#include "formats/server_layout.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lv {
namespace {

// The build server's interface: the pre-launcher asks for exactly these URLs
// and lv-publish writes exactly these paths below its output directory.
TEST(ServerLayout, UrlsAndServedPathsAreTheServersInterface) {
  // The base has a port and no trailing slash, and every expected URL is the base, then "/", then
  // the served path.
  const std::string base = "https://builds.example.com:8443";
  struct Case {
    std::string got;
    std::string expected;
  };
  // Digests passed in uppercase come back lowercase in every path and URL. Patch,
  // manifest-signature and key-statement names get their .zst, .minisig or .txt suffix. patch_url
  // refuses a first digest that is a path and a second digest of 63 digits, so those two rows
  // expect the placeholder "none".
  const Case cases[] = {
      {served_dir(), "launcher/linux"},
      {served_file_path("lv-launcher"), "launcher/linux/lv-launcher"},
      {manifest_url(base), "https://builds.example.com:8443/launcher/linux/manifest.json"},
      {manifest_signature_url(base), "https://builds.example.com:8443/launcher/linux/manifest.json.minisig"},
      {launcher_download_url(base), "https://builds.example.com:8443/launcher/linux/lv-launcher"},
      {server_file_url(base, "other"), "https://builds.example.com:8443/launcher/linux/other"},
      {served_digest_dir(), "launcher/linux/sha256"},
      {served_digest_launcher_path(std::string(64, 'a')), "launcher/linux/sha256/" + std::string(64, 'a')},
      {digest_launcher_url(base, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")
           .value_or("?"),
       "https://builds.example.com:8443/launcher/linux/sha256/"
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {served_patch_dir(), "launcher/linux/patch"},
      {served_patch_path(std::string(64, 'A'), std::string(64, 'b')),
       "launcher/linux/patch/" + std::string(64, 'a') + "/" + std::string(64, 'b') + ".zst"},
      {patch_url(base, std::string(64, 'a'), std::string(64, 'b')).value_or("?"),
       base + "/launcher/linux/patch/" + std::string(64, 'a') + "/" + std::string(64, 'b') + ".zst"},
      {patch_url(base, "../x", std::string(64, 'b')).value_or("none"), "none"},
      {patch_url(base, std::string(64, 'a'), std::string(63, 'b')).value_or("none"), "none"},
      {served_manifest_signature_dir(), "launcher/linux/manifest"},
      {served_manifest_signature_path(std::string(64, 'B')),
       "launcher/linux/manifest/" + std::string(64, 'b') + ".minisig"},
      {manifest_digest_signature_url(base, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")
           .value_or("?"),
       "https://builds.example.com:8443/launcher/linux/manifest/"
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.minisig"},
      {served_key_statement_dir(), "launcher/linux/keys"},
      {served_key_statement_path(std::string(64, 'C')),
       "launcher/linux/keys/" + std::string(64, 'c') + ".txt"},
      {served_key_statement_signature_path(std::string(64, 'c')),
       "launcher/linux/keys/" + std::string(64, 'c') + ".txt.minisig"},
      {key_statement_url(base, std::string(64, 'c')).value_or("?"),
       base + "/launcher/linux/keys/" + std::string(64, 'c') + ".txt"},
      {key_statement_signature_url(base, std::string(64, 'c')).value_or("?"),
       base + "/launcher/linux/keys/" + std::string(64, 'c') + ".txt.minisig"},
  };
  // EXPECT rather than ASSERT, so every wrong row is reported in one run.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.expected);
  }
}

// The manifest's text never becomes a path of its own choosing: only 64 hex
// digits make a digest-named URL.
TEST(ServerLayout, OnlyAWholeHexDigestMakesADigestNamedUrl) {
  const std::string base = "https://builds.example.com";
  // Each case either is not 64 characters long or is 64 characters with a non-hex character: "/."
  // after 62 digits, or "g" after 63. All four digest-taking builders must refuse every one of
  // them.
  const std::string cases[] = {"",
                               std::string(63, 'a'),
                               std::string(65, 'a'),
                               "../../manifest.json",
                               std::string(62, 'a') + "/.",
                               std::string(63, 'a') + "g"};
  for (const std::string& c : cases) {
    // The four expectations below share one input, so the trace names that input on any failure.
    SCOPED_TRACE(c);
    EXPECT_EQ(digest_launcher_url(base, c), std::nullopt);
    EXPECT_EQ(manifest_digest_signature_url(base, c), std::nullopt);
    EXPECT_EQ(key_statement_url(base, c), std::nullopt);
    EXPECT_EQ(key_statement_signature_url(base, c), std::nullopt);
  }
}

// Only "no such file" sends the download to the fixed name; every other
// failure of the digest-named URL is the download's failure.
TEST(ServerLayout, OnlyAMissingFileFallsBack) {
  struct Case {
    Failure failure;
    bool falls_back;
  };
  // 404, 403 and 410 fall back to the fixed name; 500, 401 and 416 do not. A transport or decode
  // failure whose message merely contains "404" must not fall back either, so digits in the text
  // are not taken as a status.
  const Case cases[] = {
      {http_status_error(404, "x"), true},
      {http_status_error(403, "x"), true},
      {http_status_error(410, "x"), true},
      {http_status_error(500, "x"), false},
      {http_status_error(401, "x"), false},
      {http_status_error(416, "x"), false},
      {fail(FailureKind::TRANSPORT, "error sending request for url (x) 404"), false},
      {fail(FailureKind::DECODE, "404"), false},
  };
  for (const Case& c : cases) {
    // The trace joins message and status, because several rows share the message "x" and differ
    // only in status.
    SCOPED_TRACE(c.failure.message + " " + std::to_string(c.failure.http_status));
    EXPECT_EQ(digest_file_missing(c.failure), c.falls_back);
  }
}

}  // namespace
}  // namespace lv
