/*
 * Tests for the launcher publishing tool: its argument parser, the manifest encoder, the tree
 * `publish_launcher` writes under `<output>/launcher/linux`, the minisign signing rules, and the
 * `lv-publish` executable's exit codes and messages. Most tests write launcher files into a
 * `TempDir`, call `publish_launcher` with a `PublishOptions`, then read the served tree back and
 * decode or verify what they find. The signing-time tests share one global clock, `g_now`, which
 * `test_clock` returns. They set it before each publish, and `publish_release_one` gives each case
 * a fresh tree of its own. The command tests spawn `LV_PUBLISH_EXE` through `run_process` and
 * compare its status, standard output and standard error exactly.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "formats/file_digest.hpp"
#include "formats/launcher_manifest.hpp"
#include "formats/launcher_patch.hpp"
#include "formats/manifest_signature.hpp"
#include "formats/server_layout.hpp"
#include "ledger_file.hpp"
#include "publish.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/minisign_keys.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "upload_plan.hpp"

namespace lv::test {
namespace {

// SHA-256 test vectors from FIPS 180-2.
constexpr const char* SHA256_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// `SHA256_ABC` is the digest a three-byte file holding "abc" must get in its manifest.
// `SHA256_EMPTY` is the one a zero-byte release must get.
constexpr const char* SHA256_EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// `PublishOptions` is built positionally in these tables as {version, output, launcher file, help,
// minisign key, timestamp}. A trailing field left out keeps its default.
TEST(ParsePublishArgs, AcceptsBothOptionSpellingsInAnyOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    PublishOptions expected;
  };
  // A value after an option is taken as it is, even when it starts with dashes ("--x", "-h",
  // "-k"). "--" ends the options, so "-file" after it is the launcher file, and a lone "-" is an
  // operand. A unique prefix such as "--vers" counts as the full name, and "-h" or "--help"
  // anywhere wins even over an unknown option.
  const Case cases[] = {
      {"separate values", {"--version", "1.2", "--output", "out", "file"}, {"1.2", "out", "file", false, ""}},
      {"joined values", {"--version=1.2", "--output=out", "file"}, {"1.2", "out", "file", false, ""}},
      {"file first", {"file", "--output", "out", "--version", "1.2"}, {"1.2", "out", "file", false, ""}},
      {"value that looks like an option",
       {"--version", "--x", "--output", "o", "f"},
       {"--x", "o", "f", false, ""}},
      {"file after --", {"--version", "1", "--output", "o", "--", "-file"}, {"1", "o", "-file", false, ""}},
      {"version with spaces",
       {"--version", "1.0 beta", "--output", "o", "f"},
       {"1.0 beta", "o", "f", false, ""}},
      {"minisign key",
       {"--minisign-key", "k.key", "--version", "1", "--output", "o", "f"},
       {"1", "o", "f", false, "k.key"}},
      {"minisign key joined",
       {"--version", "1", "--output", "o", "--minisign-key=-k", "f"},
       {"1", "o", "f", false, "-k"}},
      {"abbreviated names", {"--vers", "1.2", "--out=out", "file"}, {"1.2", "out", "file", false, ""}},
      {"a value that looks like help",
       {"--output", "-h", "--version", "1", "f"},
       {"1", "-h", "f", false, ""}},
      {"a lone dash is a file", {"--version", "1", "--output", "o", "-"}, {"1", "o", "-", false, ""}},
      {"signing time",
       {"--version", "1", "--output", "o", "--minisign-key", "k", "--timestamp", "1700000000", "f"},
       {"1", "o", "f", false, "k", 1700000000U}},
      {"help alone", {"--help"}, {"", "", "", true, ""}},
      {"help wins over errors", {"--bogus", "-h"}, {"", "", "", true, ""}},
  };
  // `SCOPED_TRACE` adds the case name to any failure in this iteration. The `ASSERT` stops the
  // whole test at the first case that fails to parse, since `*parsed` would be invalid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_publish_args(c.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected);
  }
}

// Each case must fail, and the message is compared in full. So the order of checks shows: with no
// arguments "missing --version" comes first, and an explicit empty value ("" or "--version=") gets
// its own message rather than counting as missing.
TEST(ParsePublishArgs, RejectsIncompleteOrWrongArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The launcher operand must be exactly one non-empty string. `--keep-releases` must lie in
  // 1..1000. `--timestamp` and `--new-epoch` are refused without `--minisign-key`. Each option may
  // appear once, and `--new-epoch` takes no "=value".
  const Case cases[] = {
      {{}, "missing --version"},
      {{"--output", "o", "f"}, "missing --version"},
      {{"--version", "", "--output", "o", "f"}, "the version must not be empty"},
      {{"--version=", "--output", "o", "f"}, "the version must not be empty"},
      {{"--version", "1", "f"}, "missing --output"},
      {{"--version", "1", "--output", "", "f"}, "the output directory must not be empty"},
      {{"--version", "1", "--output", "o"}, "missing LAUNCHER_FILE"},
      {{"--version", "1", "--output", "o", ""}, "missing LAUNCHER_FILE"},
      {{"--version", "1", "--output", "o", "f", "g"}, "more than one launcher file given"},
      {{"--version", "1", "--version", "2", "--output", "o", "f"}, "option --version given twice"},
      {{"--version", "1", "--output", "o", "--output", "p", "f"}, "option --output given twice"},
      {{"--version"}, "option --version needs a value"},
      {{"--version", "1", "--output", "o", "--minisign-key", "a", "--minisign-key", "b", "f"},
       "option --minisign-key given twice"},
      {{"--version", "1", "--output", "o", "--minisign-key=", "f"},
       "the minisign key file must not be empty"},
      {{"--version", "1", "--output", "o", "f", "--minisign-key"}, "option --minisign-key needs a value"},
      {{"--verbose", "--version", "1", "--output", "o", "f"}, "unknown option --verbose"},
      {{"--version=1", "-xy", "--output", "o", "f"}, "unknown option -x"},
      {{"--help=yes", "--version", "1", "--output", "o", "f"}, "unknown option --help=yes"},
      {{"--version", "1", "--output", "o", "--", "f", "--", "g"}, "more than one launcher file given"},
      {{"--version", "1", "--output", "o", "--keep-releases", "0", "f"},
       "--keep-releases takes a whole number from 1 to 1000"},
      {{"--version", "1", "--output", "o", "--keep-releases=1001", "f"},
       "--keep-releases takes a whole number from 1 to 1000"},
      {{"--version", "1", "--output", "o", "--keep-releases", "-2", "f"},
       "--keep-releases takes a whole number from 1 to 1000"},
      {{"--version", "1", "--output", "o", "--keep-releases", "2", "--keep-releases", "2", "f"},
       "option --keep-releases given twice"},
      {{"--version", "1", "--output", "o", "--timestamp", "5", "f"}, "--timestamp needs --minisign-key"},
      {{"--version", "1", "--output", "o", "--new-epoch", "f"}, "--new-epoch needs --minisign-key"},
      {{"--version", "1", "--output", "o", "--minisign-key", "k", "--new-epoch", "--new-epoch", "f"},
       "option --new-epoch given twice"},
      {{"--version", "1", "--output", "o", "--minisign-key", "k", "--new-epoch=2", "f"},
       "unknown option --new-epoch=2"},
      {{"--version", "1", "--output", "o", "--minisign-key", "k", "--timestamp", "soon", "f"},
       "--timestamp takes a number of seconds since 1970, got 'soon'"},
      {{"--version", "1", "--output", "o", "--minisign-key", "k", "--timestamp", "-5", "f"},
       "--timestamp takes a number of seconds since 1970, got '-5'"},
      {{"--version", "1", "--output", "o", "--minisign-key", "k", "--timestamp=", "f"},
       "--timestamp takes a number of seconds since 1970, got ''"},
      {{"--version", "1", "--output", "o", "--minisign-key", "k", "--timestamp", "1", "--timestamp", "2",
        "f"},
       "option --timestamp given twice"},
  };
  // Each argument is wrapped in brackets for the trace, so empty strings stay visible.
  // {"--version", "", "--output", "o", "f"} is shown as "[--version][][--output][o][f]".
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    auto parsed = parse_publish_args(c.args);
    // `ASSERT_FALSE` guards the `error()` call below, which is only valid when the result holds no
    // value.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

// Under POSIXLY_CORRECT a plain getopt stops at the first operand; the
// launcher file still may come first.
TEST(ParsePublishArgs, OrderDoesNotDependOnPosixlyCorrect) {
  // With `POSIXLY_CORRECT` set, glibc's `getopt` stops at the first operand, so "file" first would
  // hide every option after it. The variable is unset before any assertion, so a failure here
  // cannot leave it set for later tests.
  ASSERT_EQ(::setenv("POSIXLY_CORRECT", "1", 1), 0);
  const auto parsed = parse_publish_args({"file", "--version", "1", "--output", "o"});
  ::unsetenv("POSIXLY_CORRECT");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(*parsed, (PublishOptions{"1", "o", "file", false, ""}));
}

// `parse_duration` takes a bare count of seconds or one of the suffixes s, m, h and d. Fractions,
// signs, spaces, weeks and an empty string give no value. 3660d (3660 × 86400 = 316224000 seconds)
// is still accepted while 3661d is refused, so the upper limit lies between them.
TEST(ParsePublishArgs, DurationsAndTheLiveUrl) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case durations[] = {
      {"0", 0},  {"90", 90}, {"90s", 90},  {"30m", 1800}, {"6h", 21600}, {"2d", 172800}, {"", {}},
      {"s", {}}, {"-5", {}}, {"1.5h", {}}, {"1w", {}},    {"5 m", {}},   {"3661d", {}},  {"3660d", 316224000},
  };
  for (const Case& c : durations) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration(c.text), c.seconds);
  }
  // Joined ("--lock-wait=5s") and separate spellings are mixed here. The live URL's trailing slash
  // must be dropped, as the expectation below shows.
  auto parsed = parse_publish_args({"--version", "1", "--output", "o", "--keep-for", "30m", "--lock-wait=5s",
                                    "--live", "https://cdn.example.com/", "--ca-file", "ca.pem", "f"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->keep_for, std::chrono::seconds{1800});
  EXPECT_EQ(parsed->lock_wait, std::chrono::seconds{5});
  EXPECT_EQ(parsed->live_url, "https://cdn.example.com");
  EXPECT_EQ(parsed->ca_file, "ca.pem");
  // The `--live` value must be a full base URL with a scheme. "cdn.example.com" alone is refused
  // with a message showing the expected form.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--version", "1", "--output", "o", "--keep-for", "soon", "f"},
       "--keep-for takes a duration such as 90s, 30m, 6h or 2d, got 'soon'"},
      {{"--version", "1", "--output", "o", "--live", "cdn.example.com", "f"},
       "--live takes the base URL players use, such as https://cdn.example.com"},
      {{"--version", "1", "--output", "o", "--lock-wait", "1", "--lock-wait", "2", "f"},
       "option --lock-wait given twice"},
  };
  for (const auto& [args, message] : refused) {
    SCOPED_TRACE(message);
    auto r = parse_publish_args(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, message);
  }
}

// Each manifest is encoded and decoded again and must compare equal. The cases cover an empty
// version, quotes, backslashes and control characters needing escapes, multibyte UTF-8, and a size
// at the uint64 maximum.
TEST(EncodeLauncherManifest, TheProgramsDecoderReadsBackEveryField) {
  const LauncherManifest cases[] = {
      {"1.4.2", SHA256_ABC, 3},
      {"", SHA256_EMPTY, 0},
      {"quote \" backslash \\ tab \t newline \n", SHA256_ABC, 18446744073709551615ULL},
      {"caf\xc3\xa9 \xe2\x9c\x93", SHA256_ABC, 1},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(m.version);
    auto text = encode_launcher_manifest(m);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    auto decoded = decode_launcher_manifest(*text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message << "\n" << *text;
    EXPECT_EQ(*decoded, m);
  }
}

// "\xff" can never start a UTF-8 sequence, so the encoder must return an error rather than write a
// manifest.
TEST(EncodeLauncherManifest, RejectsAVersionThatIsNotUtf8) {
  auto text = encode_launcher_manifest({"1.\xff", SHA256_ABC, 3});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "the version is not valid UTF-8");
}

// The manifest returned must name the version, the digest and size of "abc" (3 bytes). The served
// copy must be mode 0755 even though the source was 0600.
TEST(PublishLauncher, WritesTheServedTree) {
  TempDir tmp("lv-publish");
  const std::string source = tmp / "my-launcher";
  ASSERT_OK(write_file(source, "abc", 0600));
  const std::string out = tmp / "site";

  auto published = publish_launcher({"1.4.2", out, source, false, ""});
  ASSERT_TRUE(published.has_value()) << published.error().message;
  EXPECT_EQ(*published, (LauncherManifest{"1.4.2", SHA256_ABC, 3}));

  const std::string served = out + "/launcher/linux";
  // `list_dir` results are compared with sorted lists. One publish must leave exactly these five
  // entries, with the launcher stored twice: under its fixed name and under its digest in
  // `sha256/`.
  EXPECT_EQ(list_dir(served), (std::vector<std::string>{"lv-launcher", "manifest", "manifest.json",
                                                        "releases.json", "sha256"}));
  EXPECT_EQ(list_dir(served + "/sha256"), (std::vector<std::string>{SHA256_ABC}));
  EXPECT_EQ(read_file(served + "/sha256/" + SHA256_ABC).value_or("?"), "abc");
  EXPECT_EQ(read_file(served + "/lv-launcher").value_or("?"), "abc");
  EXPECT_EQ(file_mode(served + "/lv-launcher"), 0755U);
  auto manifest_text = read_file(served + "/manifest.json");
  ASSERT_TRUE(manifest_text.has_value());
  auto decoded = decode_launcher_manifest(*manifest_text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, (LauncherManifest{"1.4.2", SHA256_ABC, 3}));
  // The source is copied, not moved or changed.
  EXPECT_EQ(read_file(source).value_or("?"), "abc");
  EXPECT_EQ(file_mode(source), 0600U);
}

// A second publish replaces `lv-launcher` and the manifest, but not the earlier digest-named file.
// A zero-byte release must publish like any other, with `SHA256_EMPTY` and size 0.
TEST(PublishLauncher, ReplacesAnEarlierReleaseAndPublishesEmptyFiles) {
  TempDir tmp("lv-publish");
  const std::string out = tmp / "site";
  ASSERT_OK(write_file(tmp / "v1", "abc"));
  ASSERT_OK(write_file(tmp / "v2", ""));
  ASSERT_TRUE(publish_launcher({"1", out, tmp / "v1", false, ""}).has_value());
  auto second = publish_launcher({"2", out, tmp / "v2", false, ""});
  ASSERT_TRUE(second.has_value()) << second.error().message;

  const std::string served = out + "/launcher/linux";
  EXPECT_EQ(list_dir(served), (std::vector<std::string>{"lv-launcher", "manifest", "manifest.json",
                                                        "releases.json", "sha256"}));
  // Each release keeps its own digest-named file.
  EXPECT_EQ(list_dir(served + "/sha256"), (std::vector<std::string>{SHA256_ABC, SHA256_EMPTY}));
  EXPECT_EQ(read_file(served + "/lv-launcher").value_or("?"), "");
  auto decoded = decode_launcher_manifest(read_file(served + "/manifest.json").value_or(""));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (LauncherManifest{"2", SHA256_EMPTY, 0}));
}

// Publishes releases "1".."5" (each file's bytes its version) with
// --keep-releases `keep`, each written a moment after the one before, and
// checks what stays in sha256/ after each.
TEST(PublishLauncher, KeepsTheLastReleasesDigestFilesAndRemovesOlderOnesAfterTheManifest) {
  // Each row gives, per publish of versions 1 to 5, which versions' digest files remain and which
  // the `removed` list reports. An index v-1 holds what is expected after publishing version v.
  struct Case {
    unsigned keep;
    std::vector<std::vector<std::string>> kept_after;  // versions left after each publish
    std::vector<std::vector<std::string>> removed_by;  // versions each publish removed
  };
  // With keep 3 nothing is pruned until the fourth publish, which removes release 1 and leaves 2,
  // 3 and 4. With keep 1 each publish removes exactly the release before it.
  const Case cases[] = {
      {3, {{"1"}, {"1", "2"}, {"1", "2", "3"}, {"2", "3", "4"}, {"3", "4", "5"}}, {{}, {}, {}, {"1"}, {"2"}}},
      {1, {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}, {{}, {"1"}, {"2"}, {"3"}, {"4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("keep " + std::to_string(c.keep));
    TempDir tmp("lv-publish");
    const std::string out = tmp / "site";
    // Every path here lies under its own `TempDir`, created anew for each case, so the two cases
    // share no tree.
    const std::string digests = out + "/launcher/linux/sha256";
    // A file of the studio's own in the folder is never touched.
    for (int v = 1; v <= 5; ++v) {
      const std::string version = std::to_string(v);
      ASSERT_OK(write_file(tmp / version, "release " + version));
      std::vector<std::string> removed;
      // File contents are "release N", so each version gets a distinct digest that `sha256_hex`
      // can recompute below.
      PublishOptions options{version, out, tmp / version, false, ""};
      options.keep_releases = c.keep;
      // Only the count decides here; the keep-for period is tested apart.
      options.keep_for = std::chrono::seconds{0};
      // `removed` collects the paths, relative to the output directory, that this publish deleted.
      auto published = publish_launcher(options, &removed);
      ASSERT_TRUE(published.has_value()) << published.error().message;
      // The README goes in only after the first publish, which is what creates the `sha256`
      // directory. Every later check expects it still to be there, so pruning must leave unknown
      // files alone.
      if (v == 1) {
        ASSERT_OK(write_file(digests + "/README", "ours"));
      }
      std::vector<std::string> expected{"README"};
      for (const std::string& kept : c.kept_after[v - 1]) {
        expected.push_back(lv::test::sha256_hex("release " + kept));
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(list_dir(digests), expected) << "after " << version;
      std::vector<std::string> expected_removed;
      for (const std::string& gone : c.removed_by[v - 1]) {
        // Removed entries are reported as served paths relative to `out`, e.g.
        // "launcher/linux/sha256/<digest of "release 1">".
        expected_removed.push_back("launcher/linux/sha256/" + lv::test::sha256_hex("release " + gone));
      }
      EXPECT_EQ(removed, expected_removed) << "after " << version;
      // Pruning comes after the manifest: the one served names this release.
      auto decoded = decode_launcher_manifest(read_file(out + "/launcher/linux/manifest.json").value_or(""));
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->version, version);
      // Distinct times of writing, so "newest" is never a tie.
      struct timespec pause{0, 20'000'000};
      nanosleep(&pause, nullptr);
    }
  }
}

// Release N of a launcher that changes a little each time: 256 KiB of
// fixed random bytes with N's own 4 KiB inserted.
std::string release_bytes(int n) {
  // Every release starts from the same 256 KiB (262144 bytes) drawn with seed 1234, so any two
  // releases share almost all of their bytes.
  std::mt19937 gen(1234);
  std::string bytes(std::size_t{256} << 10, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
  // Seeding with N makes the 4 KiB inserted block differ between releases but repeat exactly when
  // the same N is asked for again.
  std::mt19937 own(static_cast<unsigned>(n));
  std::string inserted(4096, '\0');
  for (char& c : inserted) c = static_cast<char>(own() & 0xff);
  // The block goes in at size × N / 8. For N = 1 that is byte 32768, for N = 2 byte 65536, and the
  // result is 266240 bytes long. `std::string::insert` throws `std::out_of_range` for a position
  // past the end, so N must stay within 0..8.
  bytes.insert(bytes.size() * static_cast<std::size_t>(n) / 8, inserted);
  return bytes;
}

// The patch at `path` turns `from` into `to`.
void expect_patch_applies(const std::string& path, const std::string& from, const std::string& to) {
  // `PatchDecoder::create` gets the source bytes, an output buffer sized to the target and the
  // expected target size. The whole patch is fed in one call, then `finish` must succeed.
  SCOPED_TRACE(path);
  auto patch = read_file(path);
  ASSERT_TRUE(patch.has_value());
  std::string out(to.size(), '\0');
  auto decoder = PatchDecoder::create(from, std::span<char>(out.data(), out.size()), to.size());
  ASSERT_TRUE(decoder.has_value());
  ASSERT_TRUE(decoder->feed(*patch).has_value());
  ASSERT_TRUE(decoder->finish().has_value());
  // `EXPECT_TRUE` on the comparison keeps a failure from printing two strings of over 256 KiB
  // each.
  EXPECT_TRUE(out == to);
}

// Each publish writes a patch from each kept earlier release; pruning a
// release removes the patches to it, and a patch not worth serving is not
// written.
TEST(PublishLauncher, WritesPatchesFromTheKeptReleasesAndPrunesThemWithTheirTarget) {
  TempDir tmp("lv-publish");
  const std::string out = tmp / "site";
  // `digest(n)` recomputes release n's SHA-256, which names both its digest file and its patch
  // directories.
  auto digest = [](int n) { return lv::test::sha256_hex(release_bytes(n)); };
  // Patches are served at `patch/<source digest>/<target digest>.zst`, grouped by the release a
  // player already has.
  auto patch_path = [&](int from, int to) {
    return out + "/launcher/linux/patch/" + digest(from) + "/" + digest(to) + ".zst";
  };
  for (int v = 1; v <= 4; ++v) {
    const std::string version = std::to_string(v);
    ASSERT_OK(write_file(tmp / version, release_bytes(v)));
    PublishOptions options{version, out, tmp / version, false, ""};
    // With two releases kept and no keep-for period, the count alone decides pruning.
    options.keep_releases = 2;
    options.keep_for = std::chrono::seconds(0);
    std::vector<std::string> removed;
    std::vector<PatchOutcome> patches;
    auto published = publish_launcher(options, &removed, &patches);
    ASSERT_TRUE(published.has_value()) << published.error().message;
    // From the newest two earlier releases, newest first.
    std::vector<std::string> froms;
    // Each outcome names its source digest and served path. It must be non-empty and under a tenth
    // of the release, i.e. under about 26 KiB for these 266240-byte files.
    for (const PatchOutcome& p : patches) {
      froms.push_back(p.from_sha256);
      EXPECT_EQ(p.served_path, "launcher/linux/patch/" + p.from_sha256 + "/" + digest(v) + ".zst");
      EXPECT_GT(p.patch_size, 0U);
      EXPECT_LT(p.patch_size, release_bytes(v).size() / 10);
    }
    std::vector<std::string> expected_froms;
    // The expected sources run from v-1 down to v-2, stopping at release 1. So v=1 expects none,
    // v=2 expects {1}, v=3 expects {2, 1} and v=4 expects {3, 2}.
    for (int from = v - 1; from >= 1 && from >= v - 2; --from) expected_froms.push_back(digest(from));
    EXPECT_EQ(froms, expected_froms) << "after " << version;
    for (int from = v - 1; from >= 1 && from >= v - 2; --from) {
      expect_patch_applies(patch_path(from, v), release_bytes(from), release_bytes(v));
    }
    // After publishing 4 with keep 2, releases 3 and 4 remain. Release 2 goes, and with it patch 1
    // → 2, whose target is gone. Patch 1 → 3 still leads to a kept release, so it must survive
    // even though release 1 was pruned earlier.
    if (v == 4) {
      // Release 2 was pruned with its patch 1 -> 2; 1 -> 3 stays with 3.
      EXPECT_NE(std::find(removed.begin(), removed.end(),
                          "launcher/linux/patch/" + digest(1) + "/" + digest(2) + ".zst"),
                removed.end());
      EXPECT_FALSE(read_file(patch_path(1, 2)).has_value());
      expect_patch_applies(patch_path(1, 3), release_bytes(1), release_bytes(3));
    }
    struct timespec pause{0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
  // A launcher that shares nothing with the last ones gets no patch.
  std::string unrelated(std::size_t{256} << 10, '\0');
  std::mt19937 gen(77);
  for (char& c : unrelated) c = static_cast<char>(gen() & 0xff);
  ASSERT_OK(write_file(tmp / "5", unrelated));
  PublishOptions options{"5", out, tmp / "5", false, ""};
  options.keep_releases = 2;
  options.keep_for = std::chrono::seconds(0);
  std::vector<PatchOutcome> patches;
  ASSERT_TRUE(publish_launcher(options, nullptr, &patches).has_value());
  // Both kept earlier releases are still tried, giving two outcomes. Each must carry an empty
  // served path and a reason for skipping, and no file may appear under release 4's patch
  // directory.
  ASSERT_EQ(patches.size(), 2U);
  for (const PatchOutcome& p : patches) {
    EXPECT_TRUE(p.served_path.empty());
    EXPECT_FALSE(p.skipped_because.empty());
  }
  EXPECT_EQ(list_dir(out + "/launcher/linux/patch/" + digest(4)), std::vector<std::string>{});
}

// Republishing the same bytes must leave the digest-named file alone: the same inode and the same
// nanosecond modification time show it was neither replaced by a rename nor rewritten in place.
TEST(PublishLauncher, NeverReplacesADigestNamedFile) {
  TempDir tmp("lv-publish");
  const std::string out = tmp / "site";
  const std::string digest_file = out + "/launcher/linux/sha256/" + SHA256_ABC;
  ASSERT_OK(write_file(tmp / "v1", "abc"));
  ASSERT_TRUE(publish_launcher({"1", out, tmp / "v1", false, ""}).has_value());
  struct stat first{};
  ASSERT_EQ(stat(digest_file.c_str(), &first), 0);

  // The same bytes again (a version re-published): the file stays as it was.
  auto again = publish_launcher({"1b", out, tmp / "v1", false, ""});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  struct stat second{};
  ASSERT_EQ(stat(digest_file.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  // A file at that name with other bytes is never overwritten, and nothing
  // new is served: the manifest stays the earlier one.
  ASSERT_EQ(unlink(digest_file.c_str()), 0);
  ASSERT_OK(write_file(digest_file, "not abc"));
  auto refused = publish_launcher({"2", out, tmp / "v1", false, ""});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("is already there with other bytes"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(read_file(digest_file).value_or("?"), "not abc");
  auto decoded = decode_launcher_manifest(read_file(out + "/launcher/linux/manifest.json").value_or(""));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->version, "1b");
}

TEST(PublishLauncher, AFailedRenameLeavesTheEarlierReleaseWhole) {
  TempDir tmp("lv-publish");
  const std::string out = tmp / "site";
  const std::string served = out + "/launcher/linux";
  ASSERT_OK(write_file(tmp / "v1", "abc"));
  ASSERT_TRUE(publish_launcher({"1", out, tmp / "v1", false, ""}).has_value());
  // The manifest's exact text is kept, so the check below can show the failed publish did not
  // rewrite it, not even with the same content.
  const std::string old_manifest = read_file(served + "/manifest.json").value_or("?");

  // A folder where the launcher should go makes the final rename fail after
  // the copy was written: neither the temporary copy nor a new manifest may
  // be left behind.
  ASSERT_EQ(unlink((served + "/lv-launcher").c_str()), 0);
  ASSERT_EQ(mkdir((served + "/lv-launcher").c_str(), 0755), 0);
  ASSERT_OK(write_file(served + "/lv-launcher/keep", "x"));
  auto result = publish_launcher({"2", out, tmp / "v1", false, ""});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("cannot rename"), std::string::npos) << result.error().message;
  // The listing must match the one from before, so the temporary copy made for the rename has been
  // removed again.
  EXPECT_EQ(list_dir(served), (std::vector<std::string>{"lv-launcher", "manifest", "manifest.json",
                                                        "releases.json", "sha256"}));
  EXPECT_EQ(read_file(served + "/manifest.json").value_or("?"), old_manifest);
}

// A key pair made with the real minisign tool, without a password.
struct MinisignKeys {
  // Both fields are file paths inside the test's `TempDir`, not key contents.
  std::string pub;
  std::string sec;
};

// `EXPECT` is used instead of `ASSERT` because `ASSERT_*` can only return from a function
// returning void. A failure is recorded and the key paths are still returned. `LV_MINISIGN` is the
// tool's path as fixed at build time.
MinisignKeys make_keys(const TempDir& tmp) {
  MinisignKeys keys{tmp / "studio.pub", tmp / "studio.key"};
  EXPECT_NE(std::string(LV_MINISIGN), "") << "the minisign tool was not found when configuring";
  EXPECT_OK(make_minisign_key_pair(LV_MINISIGN, keys.pub, keys.sec));
  return keys;
}

// Releases 1 to `count` to publish: tmp/v1 "abc", tmp/v2 "abcd", tmp/v3
// "abcde".
void write_release_files(const TempDir& tmp, int count) {
  // After writing release n, the loop appends 'c' + n, so "abc" becomes "abcd" for n = 2 and
  // "abcde" for n = 3. `ASSERT_OK` here returns only from this helper, so the calling test goes
  // on.
  std::string bytes = "abc";
  for (int n = 1; n <= count; ++n, bytes += static_cast<char>('c' + n)) {
    ASSERT_OK(write_file(tmp / ("v" + std::to_string(n)), bytes));
  }
}

// A studio's signing keys and the tree it publishes into.
struct SignedSite {
  // Members are initialised in declaration order. `tmp` must come first, since `keys`, `out` and
  // `served` are all built from it.
  TempDir tmp{"lv-publish"};
  MinisignKeys keys = make_keys(tmp);
  std::string out = tmp / "site";
  std::string served = out + "/launcher/linux";
};

TEST(PublishLauncher, SignsTheServedManifestWithATimestamp) {
  SignedSite site;
  // A structured binding of const references into `site`, so every path stays tied to the one
  // fixture that owns the temporary directory.
  const auto& [tmp, keys, out, served] = site;
  write_release_files(tmp, 2);
  const auto key = parse_minisign_public_key(read_file(keys.pub).value_or(""));
  ASSERT_TRUE(key.has_value()) << key.error().message;

  // `previous` holds the last signing time, starting at 0 so the first release's time is always
  // greater.
  std::uint64_t previous = 0;
  for (const char* version : {"1", "2"}) {
    SCOPED_TRACE(version);
    // A release signed in the same second as the last one is refused (see
    // SigningTimeIsLaterThanThePublishedOneAndNotAhead): the next second.
    while (static_cast<std::uint64_t>(std::time(nullptr)) <= previous) ::usleep(20'000);
    // `before` and `after` bracket the call, so the signed time must lie within them, given that
    // the default clock is the system's.
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    auto published = publish_launcher({version, out, tmp / (std::string("v") + version), false, keys.sec});
    const auto after = static_cast<std::uint64_t>(std::time(nullptr));
    ASSERT_TRUE(published.has_value()) << published.error().message;
    // Signing adds exactly one entry to the tree, `manifest.json.minisig`, beside the unsigned
    // layout.
    EXPECT_EQ(list_dir(served),
              (std::vector<std::string>{"lv-launcher", "manifest", "manifest.json", "manifest.json.minisig",
                                        "releases.json", "sha256"}));
    EXPECT_EQ(published_signature_path(out), served + "/manifest.json.minisig");
    EXPECT_EQ(file_mode(served + "/manifest.json.minisig"), 0644U);

    const std::string manifest = read_file(served + "/manifest.json").value_or("");
    const std::string signature = read_file(served + "/manifest.json.minisig").value_or("");
    const auto timestamp = verify_manifest_signature(manifest, signature, *key);
    ASSERT_TRUE(timestamp.has_value()) << timestamp.error().message;
    EXPECT_GE(timestamp->signed_at, before);
    EXPECT_LE(timestamp->signed_at, after);
    EXPECT_GT(timestamp->signed_at, previous) << "a later release always carries a later timestamp";
    previous = timestamp->signed_at;
    // The trusted comment line must be exactly "timestamp:<seconds>" with no epoch part, since
    // this release has none.
    EXPECT_NE(signature.find("\ntrusted comment: timestamp:" + std::to_string(timestamp->signed_at) + "\n"),
              std::string::npos)
        << signature;

    // The studio's own tool agrees.
    auto verified =
        run_process(command({LV_MINISIGN, "-V", "-q", "-p", keys.pub, "-m", served + "/manifest.json"}));
    // A second, independent check: the real minisign binary verifies the served manifest against
    // the public key and must exit 0.
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->exit.exit_code, 0) << verified->err;
  }
}

TEST(PublishLauncher, AFailedSigningChangesNothingServed) {
  SignedSite site;
  const auto& [tmp, keys, out, served] = site;
  write_release_files(tmp, 2);
  // A signed first release gives a tree with a signature already in place. All six entries are
  // read so that any change to them can be seen.
  ASSERT_TRUE(publish_launcher({"1", out, tmp / "v1", false, keys.sec}).has_value());
  const std::vector<std::string> files{"lv-launcher",           "manifest",      "manifest.json",
                                       "manifest.json.minisig", "releases.json", "sha256"};
  std::vector<std::string> before;
  for (const auto& name : files) before.push_back(read_file(served + "/" + name).value_or("?"));

  // The public key is no secret key: minisign refuses it. (A clock ahead of
  // the first signature, so the signing time is not what stops it.)
  PublishOptions second{"2", out, tmp / "v2", false, keys.pub};
  // Five seconds ahead of the real clock, so the signing time is later than the first signature's.
  // The refusal must therefore come from minisign and not from the time check.
  second.clock = [] { return system_unix_time() + 5; };
  auto result = publish_launcher(second);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "minisign could not sign the manifest with " + keys.pub);
  // The tree must match its earlier listing and contents entry by entry: a failed signing leaves
  // no temporary file and no new manifest.
  EXPECT_EQ(list_dir(served), files) << "no temporary file is left";
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(read_file(served + "/" + files[i]).value_or("?"), before[i]) << files[i];
  }
}

// The clock the signing-time tests give lv-publish.
std::int64_t g_now = 0;
// `test_clock` captures nothing, so the time each case wants is passed through `g_now`, which must
// be set before each `publish_launcher` call that uses it.
std::int64_t test_clock() {
  return g_now;
}

// Release 1 (the file tmp/v1) published by lv-publish at `at` into a tree of
// its own, tmp/site{index}, signed with `keys`; returns the tree. With
// `trusted_comment`, its fixed signature is then made again by minisign
// with that comment, as a studio signing by hand would (the ledger does not
// know it), or replaced by a file that is no signature at all for "-".
std::string publish_release_one(const TempDir& tmp, int index, const MinisignKeys& keys, std::int64_t at,
                                const char* trusted_comment = nullptr) {
  // Each case uses its own `site<index>` tree, so ledgers and signatures from earlier cases never
  // leak into it.
  const std::string out = tmp / ("site" + std::to_string(index));
  // Release 1's signature time is whatever `g_now` holds here. The signing-time tests always pass
  // `T`.
  g_now = at;
  PublishOptions first{"1", out, tmp / "v1", false, keys.sec};
  first.clock = test_clock;
  const auto published = publish_launcher(first);
  EXPECT_TRUE(published.has_value()) << published.error().message;
  if (trusted_comment == nullptr) {
    return out;
  }
  const std::string served = out + "/launcher/linux";
  // "-" stands for a signature file that cannot be parsed at all, such as an HTML error page
  // served in its place.
  if (std::string_view(trusted_comment) == "-") {
    EXPECT_OK(write_file(served + "/manifest.json.minisig", "<html>not found</html>\n"));
    return out;
  }
  // The signature is made again with minisign's own `-S` using the given trusted comment via `-t`,
  // over the same manifest and at the same path. The ledger still records lv-publish's signature,
  // so only the tree reflects the new one.
  auto run = run_process(command({LV_MINISIGN, "-S", "-s", keys.sec, "-m", served + "/manifest.json", "-x",
                                  served + "/manifest.json.minisig", "-t", trusted_comment}));
  EXPECT_TRUE(run.has_value() && run->exit.exit_code == 0);
  return out;
}

// The signing-time tests' clock: release 1 is signed at T.
constexpr std::int64_t T = 1'700'000'000;
// One day is 86400 seconds. `TEN_YEARS` counts 3650 such days, i.e. 315360000 seconds, with no
// leap days.
constexpr std::int64_t DAY = 24 * 60 * 60;
constexpr std::int64_t TEN_YEARS = 10 * 365 * DAY;

// What players hold decides what may be signed next: a time later than the
// published signature's (or they stay on the old release), and never more
// than a day ahead of the clock (or they refuse every release signed
// normally until then). A refusal leaves everything served as it was.
TEST(PublishLauncher, SigningTimeIsLaterThanThePublishedOneAndNotAhead) {
  // Key generation happens once, and each case publishes release 1 into its own tree. Writing two
  // release files gives v1 "abc" and v2 "abcd".
  TempDir tmp("lv-publish");
  const MinisignKeys keys = make_keys(tmp);
  const auto key = parse_minisign_public_key(read_file(keys.pub).value_or(""));
  ASSERT_TRUE(key.has_value()) << key.error().message;
  write_release_files(tmp, 2);

  struct Case {
    const char* name;
    // What is published before: release 1 signed at T by lv-publish, unless
    // `published_comment` replaces its signature by one minisign made with
    // that trusted comment ("-" for a file that is no signature at all).
    const char* published_comment;
    // `now` is what `g_now`, and so lv-publish's clock, shows when release 2 is signed.
    std::int64_t now;
    // `timestamp`, when set, is passed as the explicit signing time, just as `--timestamp` would
    // be.
    std::optional<std::int64_t> timestamp;
    std::int64_t signed_at;  // when accepted
    const char* refusal;     // a part of the message; nullptr: accepted
  };
  // Worked bounds from the cases: with the clock at T+60, a given time of T+60+86400 is accepted
  // and one second more is refused. A hand-signed T ahead of the clock still accepts T+1, one
  // second past it, but refuses T+2, pointing to `--new-epoch`. A comment in minisign's own
  // tab-separated form is read from its timestamp field alone.
  const Case cases[] = {
      {"a minute later", nullptr, T + 60, {}, T + 60, nullptr},
      {"the same second",
       nullptr,
       T,
       {},
       0,
       "the same second as the release already published; wait a second"},
      {"the clock an hour behind", nullptr, T - 3600, {}, 0, "set this machine's clock right"},
      {"the clock behind, a later time given", nullptr, T - 3600, T + 1, T + 1, nullptr},
      {"given time exactly a day ahead", nullptr, T + 60, T + 60 + DAY, T + 60 + DAY, nullptr},
      {"given time a day and a second ahead", nullptr, T + 60, T + 61 + DAY, 0,
       "is more than a day ahead of this machine's clock"},
      {"given time ten years ahead", nullptr, T + 60, T + TEN_YEARS, 0, "players would refuse every release"},
      {"given time before the published one", nullptr, T + 60, T - 1, 0, "is not later than the published"},
      {"published ten years ahead",
       "timestamp:1700000000",
       T - TEN_YEARS,
       {},
       0,
       "Recovering from a signing time in the future"},
      {"published ten years ahead, one second after it given", "timestamp:1700000000", T - TEN_YEARS, T + 1,
       T + 1, nullptr},
      {"published ten years ahead, two seconds after it given", "timestamp:1700000000", T - TEN_YEARS, T + 2,
       0, "publish with --new-epoch"},
      {"published with minisign's own comment",
       "timestamp:1700000000\tfile:manifest.json\thashed",
       T + 1,
       {},
       T + 1,
       nullptr},
      {"published without a time", "release 1", T + 60, {}, 0, "cannot read the signing time"},
      {"published file is no signature", "-", T + 60, {}, 0, "cannot read the signing time"},
  };
  // `index` gives every case a distinct site directory within the shared `TempDir`.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = publish_release_one(tmp, index++, keys, T, c.published_comment);
    const std::string served = out + "/launcher/linux";
    std::vector<std::string> before;
    for (const char* name : {"lv-launcher", "manifest.json", "manifest.json.minisig"}) {
      before.push_back(read_file(served + "/" + name).value_or("?"));
    }

    g_now = c.now;
    PublishOptions next{"2", out, tmp / "v2", false, keys.sec};
    next.clock = test_clock;
    // With no explicit time the signer uses the clock, so `g_now` alone decides the signing time.
    if (c.timestamp) next.timestamp = static_cast<std::uint64_t>(*c.timestamp);
    auto result = publish_launcher(next);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      const auto timestamp =
          verify_manifest_signature(read_file(served + "/manifest.json").value_or(""),
                                    read_file(served + "/manifest.json.minisig").value_or(""), *key);
      ASSERT_TRUE(timestamp.has_value()) << timestamp.error().message;
      EXPECT_EQ(timestamp->signed_at, static_cast<std::uint64_t>(c.signed_at));
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find(c.refusal), std::string::npos) << result.error().message;
    // On refusal, the served launcher, manifest and signature must be byte-for-byte as before, and
    // the tree layout unchanged.
    std::size_t i = 0;
    for (const char* name : {"lv-launcher", "manifest.json", "manifest.json.minisig"}) {
      EXPECT_EQ(read_file(served + "/" + name).value_or("?"), before[i++]) << name;
    }
    EXPECT_EQ(list_dir(served),
              (std::vector<std::string>{"lv-launcher", "manifest", "manifest.json", "manifest.json.minisig",
                                        "releases.json", "sha256"}));
    // Nor is a digest-named launcher of the refused release left.
    EXPECT_EQ(list_dir(served + "/sha256").size(), 1U);
  }
}

// A new epoch is the one-release way out of a signing time published in the
// future: players order signatures by (epoch, time), so the next epoch at
// today's time comes after it. Later releases stay in that epoch.
TEST(PublishLauncher, ANewEpochSignsPastAPublishedTimeInTheFuture) {
  // Three release files are written: release 1 is published per case, release 2 tests the epoch,
  // and release 3 checks that later releases keep that epoch.
  TempDir tmp("lv-publish");
  write_release_files(tmp, 3);
  const MinisignKeys keys = make_keys(tmp);
  const auto key = parse_minisign_public_key(read_file(keys.pub).value_or(""));
  ASSERT_TRUE(key.has_value()) << key.error().message;

  // This only checks that the bare `--new-epoch` flag parses. The key and file names given are
  // never opened here.
  const auto parsed =
      parse_publish_args({"--version", "2", "--output", "o", "--minisign-key", "k", "--new-epoch", "f"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_TRUE(parsed->new_epoch);

  struct Case {
    const char* name;
    const char* published_comment;  // replaces release 1's signature; nullptr: as lv-publish signed it
    std::int64_t now;
    std::optional<std::int64_t> timestamp;
    bool new_epoch;
    // `SigningOrder` is {epoch, signed_at}. The `verify_manifest_signature` result is compared
    // with it as a whole.
    SigningOrder signed_order;  // when accepted
    const char* refusal;        // a part of the message; nullptr: accepted
  };
  // A signature without an epoch counts as epoch 0, so a new epoch gives 1, and it may sign even
  // an hour before the published time, as in the case of 1 at T-3600. A published epoch 4 becomes
  // 5 with the flag and stays 4 without it. The uint64 maximum epoch has no successor and is
  // refused, and a new epoch still may not sign more than a day ahead.
  const Case cases[] = {
      {"published ten years ahead",
       "timestamp:1700000000",
       T - TEN_YEARS,
       {},
       true,
       {1, T - TEN_YEARS},
       nullptr},
      {"published ten years ahead, no new epoch",
       "timestamp:1700000000",
       T - TEN_YEARS,
       {},
       false,
       {},
       "--new-epoch"},
      {"the epoch after a published one",
       "timestamp:1700000000\tepoch:4",
       T + 60,
       {},
       true,
       {5, T + 60},
       nullptr},
      {"a published epoch carries on",
       "timestamp:1700000000\tepoch:4",
       T + 60,
       {},
       false,
       {4, T + 60},
       nullptr},
      {"a published epoch, the clock behind",
       "timestamp:1700000000\tepoch:4",
       T - 60,
       {},
       false,
       {},
       "set this machine's clock right"},
      {"a new epoch with an earlier time given", nullptr, T + 60, T - 3600, true, {1, T - 3600}, nullptr},
      {"a new epoch is no licence to sign ahead",
       nullptr,
       T + 60,
       T + 61 + DAY,
       true,
       {},
       "more than a day ahead"},
      {"the last epoch there is",
       "timestamp:1700000000\tepoch:18446744073709551615",
       T + 60,
       {},
       true,
       {},
       "no later one exists"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signed by hand when given, so the ledger does not know it: the tree's
    // signature counts.
    const std::string out = publish_release_one(tmp, index++, keys, T, c.published_comment);
    const std::string served = out + "/launcher/linux";
    // The signature is kept so that a refused case can show the served signature was not touched.
    const std::string signature_before = read_file(served + "/manifest.json.minisig").value_or("?");

    g_now = c.now;
    PublishOptions next{"2", out, tmp / "v2", false, keys.sec};
    next.clock = test_clock;
    next.new_epoch = c.new_epoch;
    if (c.timestamp) next.timestamp = static_cast<std::uint64_t>(*c.timestamp);
    auto result = publish_launcher(next);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().message.find(c.refusal), std::string::npos) << result.error().message;
      // Only the signature is compared here: the previous test already covers the other served
      // files on refusal.
      EXPECT_EQ(read_file(served + "/manifest.json.minisig").value_or("?"), signature_before);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto order =
        verify_manifest_signature(read_file(served + "/manifest.json").value_or(""),
                                  read_file(served + "/manifest.json.minisig").value_or(""), *key);
    ASSERT_TRUE(order.has_value()) << order.error().message;
    EXPECT_EQ(*order, c.signed_order);
    // Epoch 0 keeps the comment earlier releases had.
    EXPECT_EQ(
        parse_minisign_signature(read_file(served + "/manifest.json.minisig").value_or(""))->trusted_comment,
        "timestamp:" + std::to_string(c.signed_order.signed_at) +
            (c.signed_order.epoch == 0 ? "" : "\tepoch:" + std::to_string(c.signed_order.epoch)));

    // The next release stays in the epoch the ledger recorded, even with the
    // tree's signature gone (a tree copied without it).
    ASSERT_EQ(::unlink((served + "/manifest.json.minisig").c_str()), 0);
    // With no signature in the tree, `c.now + 60` is the time release 3 must carry. For the case
    // that signed at T-3600 this is T+120, in epoch 1.
    g_now = c.now + 60;
    PublishOptions after{"3", out, tmp / "v3", false, keys.sec};
    after.clock = test_clock;
    ASSERT_TRUE(publish_launcher(after).has_value());
    const auto later =
        verify_manifest_signature(read_file(served + "/manifest.json").value_or(""),
                                  read_file(served + "/manifest.json.minisig").value_or(""), *key);
    ASSERT_TRUE(later.has_value()) << later.error().message;
    EXPECT_EQ(*later, (SigningOrder{c.signed_order.epoch, static_cast<std::uint64_t>(c.now + 60)}));
  }
}

// The secret key is hard-linked under a name holding a semicolon, `$(...)` and a glob. Success,
// together with no "pwned" file in the working directory or in `tmp`, shows the path went to
// minisign as a single argument.
TEST(LvPublishCommand, SignsOrSaysWhyItCannot) {
  TempDir tmp("lv-publish");
  const MinisignKeys keys = make_keys(tmp);
  ASSERT_OK(write_file(tmp / "launcher", "abc"));
  const std::string served = tmp / "site/launcher/linux";

  // Arguments reach minisign as they are, however a shell would read them.
  const std::string odd_key = tmp / "studio key; $(touch pwned) *.key";
  ASSERT_EQ(::link(keys.sec.c_str(), odd_key.c_str()), 0);
  auto run = run_process(command({LV_PUBLISH_EXE, "--version", "3", "--output", tmp / "site",
                                  "--minisign-key", odd_key, tmp / "launcher"}));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit.exit_code, 0) << run->err;
  // Standard output must name the key path exactly as given and list the signature as the fifth
  // file to upload.
  EXPECT_NE(run->out.find("\nsigned the manifest with " + odd_key + "\n"), std::string::npos) << run->out;
  EXPECT_NE(run->out.find("  5. launcher/linux/manifest.json.minisig\n"), std::string::npos) << run->out;
  EXPECT_TRUE(path_exists(served + "/manifest.json.minisig"));
  EXPECT_FALSE(path_exists("pwned"));
  EXPECT_FALSE(path_exists(tmp / "pwned"));

  // Without minisign on the PATH.
  SpawnOptions options = command({LV_PUBLISH_EXE, "--version", "4", "--output", tmp / "other",
                                  "--minisign-key", keys.sec, tmp / "launcher"});
  // `env` is given with a `PATH` that does not exist, so starting minisign fails. Status 1, the OS
  // error text and no manifest in `other` show that the failure stops the publish before anything
  // is written.
  options.env = {{"PATH", tmp / "no-such-dir"}};
  auto missing = run_process(options);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->exit.exit_code, 1);
  EXPECT_EQ(missing->err, "lv-publish: cannot start minisign: No such file or directory (os error 2)\n");
  EXPECT_FALSE(path_exists(tmp / "other/launcher/linux/manifest.json"));
}

// The executable: exit status, one line on standard error, nothing written.
TEST(LvPublishCommand, ReportsEachUserErrorOnOneLine) {
  // Usage errors (an empty version, an unknown option) exit with 2 and point to `--help`. Errors
  // about files and contents exit with 1.
  TempDir tmp("lv-publish");
  ASSERT_OK(write_file(tmp / "launcher", "abc"));
  ASSERT_OK(write_file(tmp / "a-file", "not a folder"));
  ASSERT_EQ(mkdir((tmp / "a-folder").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const std::string out = tmp / "site";
  // Each message is compared whole, including the single trailing newline. Missing and unreadable
  // files report the system's reason with its errno number.
  const Case cases[] = {
      {"missing file",
       {"--version", "1", "--output", out, tmp / "nope"},
       1,
       "lv-publish: cannot read launcher file " + (tmp / "nope") +
           ": No such file or directory (os error 2)\n"},
      {"folder as file",
       {"--version", "1", "--output", out, tmp / "a-folder"},
       1,
       "lv-publish: launcher file " + (tmp / "a-folder") + " is not a regular file\n"},
      {"empty version",
       {"--version", "", "--output", out, tmp / "launcher"},
       2,
       "lv-publish: the version must not be empty (see --help)\n"},
      {"output is a file",
       {"--version", "1", "--output", tmp / "a-file", tmp / "launcher"},
       1,
       "lv-publish: output path " + (tmp / "a-file") + " exists and is not a directory\n"},
      {"version not UTF-8",
       {"--version", "\xff", "--output", out, tmp / "launcher"},
       1,
       "lv-publish: the version is not valid UTF-8\n"},
      {"unknown option",
       {"--force", "--version", "1", "--output", out, tmp / "launcher"},
       2,
       "lv-publish: unknown option --force (see --help)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    // `argv` is built by hand instead of through `command`, so the arguments reach the executable
    // exactly as listed, the empty version and the "\xff" byte included.
    options.argv = {LV_PUBLISH_EXE};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    auto run = run_process(options);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->exit.exit_code, c.status);
    EXPECT_EQ(run->err, c.error);
    EXPECT_EQ(run->out, "");
    // No case may create the output directory, not even an empty one. The last check shows the
    // file passed as `--output` was not overwritten either.
    EXPECT_FALSE(path_exists(out));
  }
  EXPECT_EQ(read_file(tmp / "a-file").value_or("?"), "not a folder");
}

TEST(LvPublishCommand, UnreadableFileFailsWithTheSystemsReason) {
  // Root can read a file whatever its mode bits, so the test is skipped there instead of failing.
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir tmp("lv-publish");
  // Mode 0000 makes opening the launcher fail with EACCES, which is 13 on Linux and appears in the
  // message.
  ASSERT_OK(write_file(tmp / "launcher", "abc", 0000));
  auto run =
      run_process(command({LV_PUBLISH_EXE, "--version", "1", "--output", tmp / "site", tmp / "launcher"}));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit.exit_code, 1);
  EXPECT_EQ(run->err, "lv-publish: cannot read launcher file " + (tmp / "launcher") +
                          ": Permission denied (os error 13)\n");
  EXPECT_FALSE(path_exists(tmp / "site"));
}

// The refusal as a studio sees it: exit status 1 and one line saying what to
// do, here for a clock behind the release already published.
TEST(LvPublishCommand, RefusesAnOlderSigningTimeWithStatus1) {
  // Run through the executable with the real clock, then again with `--timestamp` 1000000000,
  // which is necessarily earlier than the first signature.
  TempDir tmp("lv-publish");
  const MinisignKeys keys = make_keys(tmp);
  ASSERT_OK(write_file(tmp / "launcher", "abc"));
  const std::string site = tmp / "site";
  auto first = run_process(command(
      {LV_PUBLISH_EXE, "--version", "1", "--output", site, "--minisign-key", keys.sec, tmp / "launcher"}));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->exit.exit_code, 0) << first->err;
  const std::string signature = read_file(site + "/launcher/linux/manifest.json.minisig").value_or("");

  auto behind = run_process(command({LV_PUBLISH_EXE, "--version", "2", "--output", site, "--minisign-key",
                                     keys.sec, "--timestamp", "1000000000", tmp / "launcher"}));
  ASSERT_TRUE(behind.has_value());
  EXPECT_EQ(behind->exit.exit_code, 1);
  // The message must start by showing the rejected time both as seconds and in UTC, then say what
  // to do, all on exactly one line.
  EXPECT_TRUE(
      behind->err.starts_with("lv-publish: the signing time 1000000000 (2001-09-09 01:46:40 UTC) is not "
                              "later than the published signature's "))
      << behind->err;
  EXPECT_NE(behind->err.find("set this machine's clock right"), std::string::npos) << behind->err;
  EXPECT_EQ(std::count(behind->err.begin(), behind->err.end(), '\n'), 1) << behind->err;
  EXPECT_EQ(behind->out, "");
  // The refusal must leave the served signature exactly as the first run wrote it.
  EXPECT_EQ(read_file(site + "/launcher/linux/manifest.json.minisig").value_or("?"), signature);
}

TEST(LvPublishCommand, HelpAndSuccess) {
  auto help = run_process(command({LV_PUBLISH_EXE, "--help"}));
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(help->exit.exit_code, 0);
  // `--help` prints `PUBLISH_USAGE` verbatim on standard output, writes nothing to standard error,
  // and exits 0.
  EXPECT_EQ(help->out, std::string(PUBLISH_USAGE));
  EXPECT_EQ(help->err, "");

  TempDir tmp("lv-publish");
  ASSERT_OK(write_file(tmp / "launcher", "abc"));
  // The output path's parents "a/b" do not exist beforehand, so publishing must create the missing
  // directories.
  auto run = run_process(
      command({LV_PUBLISH_EXE, "--version", "7", "--output", tmp / "a/b/site", tmp / "launcher"}));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit.exit_code, 0) << run->err;
  EXPECT_EQ(run->err, "");
  EXPECT_EQ(read_file(tmp / "a/b/site/launcher/linux/lv-launcher").value_or("?"), "abc");
  auto decoded =
      decode_launcher_manifest(read_file(tmp / "a/b/site/launcher/linux/manifest.json").value_or(""));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (LauncherManifest{"7", SHA256_ABC, 3}));
  // The upload order, digest-named file first.
  EXPECT_NE(run->out.find(std::string("  1. launcher/linux/sha256/") + SHA256_ABC +
                          "\n  2. launcher/linux/lv-launcher\n  3. launcher/linux/manifest.json\n"),
            std::string::npos)
      << run->out;
}

// The order printed for an upload by hand is the one `lv-publish upload`
// sends in: a patch goes up with its release's digest-named files, before
// the fixed-name launcher, and files of the releases kept go too.
TEST(LvPublishCommand, PrintsTheOrderTheUploadSends) {
  // Two signed releases are published into one tree with explicit, increasing timestamps, so the
  // wall clock plays no part. Only the second run's output is kept.
  TempDir tmp("lv-publish");
  const MinisignKeys keys = make_keys(tmp);
  const std::string site = tmp / "site";
  std::string out;
  for (int v = 1; v <= 2; ++v) {
    const std::string file = tmp / ("v" + std::to_string(v));
    ASSERT_OK(write_file(file, release_bytes(v)));
    auto run = run_process(
        command({LV_PUBLISH_EXE, "--version", std::to_string(v), "--output", site, "--minisign-key", keys.sec,
                 "--timestamp", std::to_string(1'750'000'000 + v), file}));
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->exit.exit_code, 0) << run->err;
    out = run->out;
  }
  std::vector<std::string> printed;
  // Each listed path follows "\n  N. ". For "\n  1. launcher/linux/sha256/x\n", the text between
  // ". " and the next newline is "launcher/linux/sha256/x". A line starting with two spaces but
  // with no ". " before its end is skipped, since `dot` then lies past `end`.
  for (std::size_t at = out.find("\n  "); at != std::string::npos; at = out.find("\n  ", at + 1)) {
    const std::size_t dot = out.find(". ", at);
    const std::size_t end = out.find('\n', at + 1);
    if (dot < end) printed.push_back(out.substr(dot + 2, end - dot - 2));
  }
  // The ledger is read back from the tree, and the `SEND` steps of `upload_plan` give the order an
  // upload would send. The printed list must match it item for item.
  const auto ledger = load_or_adopt_ledger(site, 0);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message;
  std::vector<std::string> sent;
  for (const UploadStep& step : upload_plan(*ledger)) {
    if (step.kind == UploadStep::Kind::SEND) sent.push_back(step.path);
  }
  EXPECT_EQ(printed, sent) << out;
  const std::string patch = served_patch_path(sha256_hex(release_bytes(1)), sha256_hex(release_bytes(2)));
  // `at` gives a path's index in `printed`, or `printed.size()` when it is absent. The `ASSERT_LT`
  // therefore first checks that the patch 1 → 2 is listed, then that it comes before the
  // fixed-name launcher.
  const auto at = [&](const std::string& path) { return std::ranges::find(printed, path) - printed.begin(); };
  ASSERT_LT(at(patch), static_cast<std::ptrdiff_t>(printed.size())) << out;
  EXPECT_LT(at(patch), at("launcher/linux/lv-launcher")) << out;
}

}  // namespace
}  // namespace lv::test
