// The release tool's tree: one writer at a time, the ledger and pruning by
// its order, modes a web server can read, temporaries of the run's own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "formats/file_digest.hpp"
#include "formats/launcher_manifest.hpp"
#include "formats/manifest_signature.hpp"
#include "ledger_file.hpp"
#include "publish.hpp"
#include "release_ledger.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/minisign_keys.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

// Builds a 64-character string of one repeated character, shaped like a lowercase SHA-256 hex
// digest; tests pick 'a' to 'f' so each launcher gets a distinct digest.
std::string hex_of(char c) {
  return std::string(64, c);
}

// Only the digest character sets which launcher an entry names: two entries built with the same
// character count as one launcher for pruning. Size and manifest digest are fixed because the
// tests never vary them.
LedgerEntry entry(std::string version, char digest, std::int64_t published_at, bool removed = false) {
  LedgerEntry e;
  e.version = std::move(version);
  e.sha256 = hex_of(digest);
  e.size = 1;
  e.manifest_sha256 = hex_of('f');
  e.published_at = published_at;
  e.removed = removed;
  return e;
}

// One ledger holds every optional field: a removed entry, a signed entry, an adopted one and one
// with patch bases, so a single encode and decode round trip covers them all.
TEST(ReleaseLedger, ReadsBackWhatItWrites) {
  ReleaseLedger ledger;
  ledger.live_url = "https://cdn.example.com";
  ledger.append(entry("1", 'a', 100, true));
  // The space and quotes in the version make the encoder escape it, and the decoder must give back
  // the same text.
  LedgerEntry signed_one = entry("2 \"beta\"", 'b', 200);
  signed_one.signed_at = 1'700'000'000;
  ledger.append(signed_one);
  // An adopted entry with an empty version and no manifest digest must still come back equal after
  // the round trip.
  LedgerEntry adopted = entry("", 'c', 300);
  adopted.adopted = true;
  adopted.manifest_sha256.clear();
  ledger.append(adopted);
  LedgerEntry patched = entry("4", 'd', 400);
  patched.patches_from = {hex_of('c'), hex_of('b')};
  ledger.append(patched);
  // Each append numbers its entry from 1 in append order, so the third entry carries sequence 3.
  EXPECT_EQ(ledger.releases[2].sequence, 3U);
  auto decoded = decode_ledger(encode_ledger(ledger));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, ledger);
  // Only one entry so far has a signed_at, so that value is the latest.
  EXPECT_EQ(decoded->latest_signed_at(), std::optional<std::uint64_t>(1'700'000'000));
  // Entries left at epoch 0 write no epoch key, so their text stays as it was before epochs
  // existed.
  EXPECT_EQ(encode_ledger(ledger).find("epoch"), std::string::npos) << "epoch 0 is written as before";

  // A release of a later epoch is the latest, whatever its time.
  LedgerEntry next_epoch = entry("3", 'd', 400);
  next_epoch.signed_at = 1'600'000'000;
  next_epoch.epoch = 2;
  ledger.append(next_epoch);
  // This entry keeps epoch 0 but is signed later than the epoch-2 entry, so the two orders
  // disagree.
  LedgerEntry earlier_epoch = entry("4", 'e', 500);
  earlier_epoch.signed_at = 1'800'000'000;
  ledger.append(earlier_epoch);
  decoded = decode_ledger(encode_ledger(ledger));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, ledger);
  // The order compares the epoch first and the time second: {2, 1'600'000'000} beats {0,
  // 1'800'000'000}, although its time is earlier.
  EXPECT_EQ(decoded->latest_signing_order(), (SigningOrder{2, 1'600'000'000}));

  // An empty ledger also round-trips and comes back with no releases.
  auto empty = decode_ledger(encode_ledger(ReleaseLedger{}));
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_TRUE(empty->releases.empty());
}

TEST(ReleaseLedger, RefusesWhatIsNotALedger) {
  const std::string a = hex_of('a');
  // Builds the text of one complete release object, with every field filled in; only the sequence
  // and the digest change from case to case.
  const auto release = [&](const std::string& sequence, const std::string& sha) {
    return "{\"sequence\":" + sequence + ",\"version\":\"1\",\"sha256\":\"" + sha +
           "\",\"size\":1,\"signed_at\":null,\"manifest_sha256\":\"\",\"published_at\":1,\"adopted\":false,"
           "\"removed\":false}";
  };
  // The cases, in order: empty text, an array, ledger number 2, no releases key, releases as an
  // object, a path as the digest, an uppercase digest, sequences out of order, a release missing
  // its fields, and a patch base that is a path. The last case drops the release's closing brace
  // so that it can add patches_from.
  const std::string cases[] = {
      "",
      "[]",
      "{\"ledger\":2,\"releases\":[]}",
      "{\"ledger\":1}",
      "{\"ledger\":1,\"releases\":{}}",
      "{\"ledger\":1,\"releases\":[" + release("1", "../../etc/passwd") + "]}",
      "{\"ledger\":1,\"releases\":[" + release("1", std::string(64, 'A')) + "]}",
      "{\"ledger\":1,\"releases\":[" + release("2", a) + "," + release("1", a) + "]}",
      "{\"ledger\":1,\"releases\":[{\"sequence\":1}]}",
      // A patch's base becomes a path too.
      "{\"ledger\":1,\"releases\":[" + release("1", a).substr(0, release("1", a).size() - 1) +
          ",\"patches_from\":[\"../x\"]}]}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto decoded = decode_ledger(text);
    // This is an ASSERT, so the first case that decodes ends the test before error() is read on a
    // value.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, FailureKind::DECODE);
  }
}

// Which releases lose their files, by the ledger's order and age alone.
TEST(ReleaseLedger, PrunesByOrderNeverTheLiveOrARecentOne) {
  // A fixed "now" lets the keep-for case measure each entry's age as NOW minus its published_at.
  constexpr std::int64_t NOW = 10'000;
  // pruned lists indices into releases, in ledger order, and the result must match it exactly.
  struct Case {
    const char* name;
    std::vector<LedgerEntry> releases;  // oldest first
    unsigned keep;
    std::int64_t keep_for;
    std::vector<std::size_t> pruned;
  };
  // Worked case: NOW-100, NOW-50 and NOW-10 with keep 1 and keep_for 60. The newest is kept by
  // count, index 1 (age 50) is kept by age, and only index 0 (age 100) is pruned. In the rollback
  // case, the last entry reuses 'a', so launcher a is live and only b and c go.
  const Case cases[] = {
      {"the newest three kept",
       {entry("1", 'a', 1), entry("2", 'b', 2), entry("3", 'c', 3), entry("4", 'd', 4), entry("5", 'e', 5)},
       3,
       0,
       {0, 1}},
      {"keep one: only the live one", {entry("1", 'a', 1), entry("2", 'b', 2)}, 1, 0, {0}},
      {"published within keep-for: kept",
       {entry("1", 'a', NOW - 100), entry("2", 'b', NOW - 50), entry("3", 'c', NOW - 10)},
       1,
       60,
       {0}},
      {"a re-published launcher counts once and goes with all its entries",
       {entry("1", 'a', 1), entry("2", 'b', 2), entry("2b", 'b', 3), entry("3", 'c', 4)},
       2,
       0,
       {0}},
      {"an older entry of a kept launcher is not pruned",
       {entry("1", 'a', 1), entry("2", 'b', 2), entry("3", 'a', 3)},
       1,
       0,
       {1}},
      {"removed entries are not counted nor pruned again",
       {entry("1", 'a', 1, true), entry("2", 'b', 2), entry("3", 'c', 3), entry("4", 'd', 4)},
       2,
       0,
       {1}},
      {"a rollback to an old launcher keeps it live",
       {entry("1", 'a', 1), entry("2", 'b', 2), entry("3", 'c', 3), entry("back to 1", 'a', 4)},
       1,
       0,
       {1, 2}},
      {"nothing published", {}, 3, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseLedger ledger;
    // Appending assigns the sequences that releases_to_prune orders by.
    for (const LedgerEntry& e : c.releases) ledger.append(e);
    EXPECT_EQ(releases_to_prune(ledger, c.keep, NOW, c.keep_for), c.pruned);
  }
}

// The clock the tests give lv-publish.
std::int64_t g_now = 1'700'000'000;
// Every PublishOptions built here reads this clock, so a test sets the publish time by assigning
// g_now before each call.
std::int64_t test_clock() {
  return g_now;
}

// Sets the version, the output tree and the launcher file, and swaps in the test clock. Every
// other option keeps its default unless the test sets it.
PublishOptions options_for(const std::string& version, const std::string& out, const std::string& file) {
  PublishOptions o{version, out, file, false, ""};
  o.clock = test_clock;
  return o;
}

// A missing or undecodable manifest gives a default-constructed one, so a version check then fails
// instead of stopping the test.
LauncherManifest live_manifest(const std::string& out) {
  auto decoded = decode_launcher_manifest(read_file(out + "/launcher/linux/manifest.json").value_or(""));
  return decoded.value_or(LauncherManifest{});
}

// A studio's copy that does not keep times (CI artifacts, cp without -p, a
// checkout) makes the oldest release look newest: the ledger's order still
// decides, and nothing a manifest may name is removed.
TEST(PublishTree, PrunesByTheLedgerAfterTheTimesWereScrambled) {
  TempDir tmp("lv-publish");
  const std::string out = tmp / "site";
  const std::string digests = out + "/launcher/linux/sha256";
  // Six files with distinct contents, so each release gets its own digest-named copy.
  for (int v = 1; v <= 6; ++v) ASSERT_OK(write_file(tmp / std::to_string(v), "release " + std::to_string(v)));
  // Each release is published one second after the last, with keep 5 and keep_for 0, so nothing is
  // pruned before the times are scrambled.
  for (int v = 1; v <= 5; ++v) {
    g_now = 1'700'000'000 + v;
    PublishOptions o = options_for(std::to_string(v), out, tmp / std::to_string(v));
    o.keep_releases = 5;
    o.keep_for = std::chrono::seconds{0};
    ASSERT_TRUE(publish_launcher(o).has_value());
  }
  // Release 1's file is now the newest and 5's the oldest.
  for (int v = 1; v <= 5; ++v) {
    const std::string path = digests + "/" + sha256_hex("release " + std::to_string(v));
    // Both the access and modification times are set: release v gets 2'000'000'000 - v*1000, so
    // release 1 reads 1'999'999'000 (newest) and release 5 reads 1'999'995'000 (oldest).
    const timeval times[2] = {{2'000'000'000 - v * 1000, 0}, {2'000'000'000 - v * 1000, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
  g_now = 1'700'000'100;
  PublishOptions o = options_for("6", out, tmp / "6");
  // Keep 3 of the six launchers with no keep-for grace. By the ledger's order, 4, 5 and 6 stay,
  // although by file time 1, 2 and 3 would.
  o.keep_releases = 3;
  o.keep_for = std::chrono::seconds{0};
  std::vector<std::string> removed;
  // removed receives paths relative to the output tree, in ledger order.
  ASSERT_TRUE(publish_launcher(o, &removed).has_value());
  std::vector<std::string> expected;
  for (const char* v : {"4", "5", "6"}) expected.push_back(sha256_hex(std::string("release ") + v));
  // Sorted so it can be compared with the directory listing.
  std::ranges::sort(expected);
  EXPECT_EQ(list_dir(digests), expected);
  EXPECT_EQ(removed, (std::vector<std::string>{"launcher/linux/sha256/" + sha256_hex("release 1"),
                                               "launcher/linux/sha256/" + sha256_hex("release 2"),
                                               "launcher/linux/sha256/" + sha256_hex("release 3")}));
  auto ledger = load_or_adopt_ledger(out, g_now);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message;
  ASSERT_EQ(ledger->releases.size(), 6U);
  // Pruned entries stay in the ledger marked removed: the first three are marked and the last
  // three are not.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(ledger->releases[i].removed, i < 3) << i;
}

// Four releases 600 s apart, keep 1, keep_for 1500. At the fourth run (base+2400), release 1 is
// 1800 s old and goes. Release 2 (1200 s) and release 3 (600 s) are still inside the period and
// stay beside the live release 4.
TEST(PublishTree, KeepsWhatAManifestOfTheKeepForPeriodNames) {
  TempDir tmp("lv-publish");
  const std::string out = tmp / "site";
  const std::string digests = out + "/launcher/linux/sha256";
  for (int v = 1; v <= 4; ++v) {
    ASSERT_OK(write_file(tmp / std::to_string(v), "release " + std::to_string(v)));
    g_now = 1'700'000'000 + v * 600;  // ten minutes apart
    PublishOptions o = options_for(std::to_string(v), out, tmp / std::to_string(v));
    o.keep_releases = 1;
    o.keep_for = std::chrono::seconds{1500};  // 25 minutes
    ASSERT_TRUE(publish_launcher(o).has_value());
  }
  std::vector<std::string> expected;
  for (const char* v : {"2", "3", "4"}) expected.push_back(sha256_hex(std::string("release ") + v));
  std::ranges::sort(expected);
  EXPECT_EQ(list_dir(digests), expected);
}

// Served by a web server whose workers are another user, whatever the
// umask of the CI job; a tree an earlier version wrote 0700 is mended.
TEST(PublishTree, WritesModesAWebServerCanReadWhateverTheUmask) {
  TempDir tmp("lv-publish");
  // The output sits under a 0755 parent, while it and its launcher folder are pre-made 0700, so
  // the run must widen modes it did not create.
  const std::string out = tmp / "a/site";
  ASSERT_OK(write_file(tmp / "v1", "abc"));
  ASSERT_OK(make_directory(tmp / "a", 0755));
  ASSERT_OK(make_directory(out, 0700));
  ASSERT_OK(make_directory(out + "/launcher", 0700));
  // A 077 umask would strip every group and other bit from new files. It is put back before the
  // ASSERT, so a failure cannot leave it set for later tests.
  const mode_t old_umask = ::umask(077);
  const auto published = publish_launcher(options_for("1", out, tmp / "v1"));
  ::umask(old_umask);
  ASSERT_TRUE(published.has_value()) << published.error().message;
  const std::string served = out + "/launcher/linux";
  // Each folder on the path must be 0755, for other users to reach the files.
  for (const std::string& dir : {out, out + "/launcher", served, served + "/sha256", served + "/manifest"}) {
    EXPECT_EQ(file_mode(dir), 0755U) << dir;
  }
  EXPECT_EQ(file_mode(served + "/manifest.json"), 0644U);
  EXPECT_EQ(file_mode(served + "/releases.json"), 0644U);
  EXPECT_EQ(file_mode(served + "/lv-launcher"), 0755U);
  // The digest-named copy is executable like lv-launcher itself.
  EXPECT_EQ(file_mode(served + "/sha256/" + published->sha256), 0755U);
}

// A second run waits a bounded time for the first, then fails having
// changed nothing; a temporary a killed run left is cleared by the next.
TEST(PublishTree, OneRunAtATime) {
  TempDir tmp("lv-publish");
  const std::string out = tmp / "site";
  const std::string served = out + "/launcher/linux";
  ASSERT_OK(write_file(tmp / "v1", "abc"));
  ASSERT_OK(write_file(tmp / "v2", "abcd"));
  ASSERT_TRUE(publish_launcher(options_for("1", out, tmp / "v1")).has_value());
  const std::string manifest = read_file(served + "/manifest.json").value_or("?");
  const std::string ledger = read_file(served + "/releases.json").value_or("?");

  // An exclusive flock on the output directory is the lock a publish run waits for, so holding it
  // here blocks every run.
  UniqueFd held(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  PublishOptions second = options_for("2", out, tmp / "v2");
  second.lock_wait = std::chrono::milliseconds{200};
  auto refused = publish_launcher(second);
  ASSERT_FALSE(refused.has_value());
  // The wait is reported in whole seconds, so the 200 ms wait reads as 0 s.
  EXPECT_EQ(refused.error().message, "another lv-publish run is writing " + out +
                                         "; gave up after 0 s: nothing was changed, publish again once it "
                                         "has finished");
  // The failed run must leave the manifest and ledger byte for byte, and add no launcher copy.
  EXPECT_EQ(read_file(served + "/manifest.json").value_or("?"), manifest);
  EXPECT_EQ(read_file(served + "/releases.json").value_or("?"), ledger);
  EXPECT_EQ(list_dir(served + "/sha256").size(), 1U);

  // The command says the same on one line, with status 1.
  auto run = run_process(
      command({LV_PUBLISH_EXE, "--version", "2", "--output", out, "--lock-wait", "0", tmp / "v2"}));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit.exit_code, 1);
  EXPECT_TRUE(run->err.starts_with("lv-publish: another lv-publish run is writing ")) << run->err;
  ::flock(held.get(), LOCK_UN);

  // A dot-named leftover in sha256; the next run that gets the lock must remove it.
  ASSERT_OK(write_file(served + "/sha256/.lv-publish-AbC123", "cut"));
  ASSERT_TRUE(publish_launcher(second).has_value());
  EXPECT_EQ(live_manifest(out).version, "2");
  EXPECT_FALSE(path_exists(served + "/sha256/.lv-publish-AbC123"));
}

// Paths of the public and secret key files.
struct Keys {
  std::string pub;
  std::string sec;
};

// EXPECT_OK records a failure but still returns the paths; parsing the public key then fails at
// its ASSERT.
Keys make_keys(const TempDir& tmp) {
  Keys keys{tmp / "studio.pub", tmp / "studio.key"};
  EXPECT_OK(make_minisign_key_pair(LV_MINISIGN, keys.pub, keys.sec));
  return keys;
}

// What every player must find, whichever run won: the live manifest, its
// signature at both names, the launcher at both names, and the ledger's
// newest entry, all of one release.
void expect_whole_release(const std::string& out, const MinisignPublicKey& key, const std::string& why) {
  SCOPED_TRACE(why);
  const std::string served = out + "/launcher/linux";
  const std::string manifest_text = read_file(served + "/manifest.json").value_or("");
  auto manifest = decode_launcher_manifest(manifest_text);
  ASSERT_TRUE(manifest.has_value());
  // The manifest's digest names its second signature and must match the ledger's newest
  // manifest_sha256.
  const std::string manifest_digest = sha256_hex(manifest_text);
  // Both signature copies are checked against the same manifest bytes with the studio key.
  for (const std::string& sig :
       {served + "/manifest.json.minisig", served + "/manifest/" + manifest_digest + ".minisig"}) {
    auto verified = verify_manifest_signature(manifest_text, read_file(sig).value_or(""), key);
    EXPECT_TRUE(verified.has_value()) << sig;
  }
  // The launcher under both names must hash to the digest the live manifest declares.
  EXPECT_EQ(file_sha256_hex(served + "/lv-launcher").value_or(""), manifest->sha256);
  EXPECT_EQ(file_sha256_hex(served + "/sha256/" + manifest->sha256).value_or(""), manifest->sha256);
  auto ledger = load_or_adopt_ledger(out, 0);
  ASSERT_TRUE(ledger.has_value());
  ASSERT_FALSE(ledger->releases.empty());
  EXPECT_EQ(ledger->releases.back().version, manifest->version);
  EXPECT_EQ(ledger->releases.back().manifest_sha256, manifest_digest);
  // Every file in sha256 must hash to its own name, and none may be dot-prefixed.
  for (const std::string& name : list_dir(served + "/sha256")) {
    EXPECT_FALSE(name.starts_with(".")) << "a temporary was left: " << name;
    EXPECT_EQ(file_sha256_hex(served + "/sha256/" + name).value_or(""), name);
  }
}

// Overlapping CI jobs: 20 rounds each of two and of four signed runs started
// together, each with its own launcher and signing time. Every run either
// publishes its whole release or fails having changed nothing, and the live
// release is the last successful run's.
TEST(PublishTree, ConcurrentRunsLeaveOneWholeRelease) {
  TempDir tmp("lv-publish");
  const Keys keys = make_keys(tmp);
  const auto key = parse_minisign_public_key(read_file(keys.pub).value_or(""));
  ASSERT_TRUE(key.has_value());
  const std::string out = tmp / "site";
  // Signing times start 1000 s before the wall clock. Run i of a round signs at stamp+i, and stamp
  // then grows by 10, so every time in a round is later than the last round's.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  std::uint64_t stamp = now - 1000;
  int round = 0;
  // Forty rounds in all: twenty with two runs and twenty with four. round counts across both.
  for (const int runs : {2, 4}) {
    for (int r = 0; r < 20; ++r, ++round) {
      std::vector<std::future<Result<ProcessOutput>>> started;
      std::vector<std::string> versions;
      for (int i = 0; i < runs; ++i) {
        const std::string version = std::to_string(round) + "." + std::to_string(i);
        const std::string file = tmp / ("launcher-" + version);
        ASSERT_OK(
            write_file(file, "launcher " + version + std::string(static_cast<std::size_t>(i) * 70'000, 'x')));
        versions.push_back(version);
        // The lambda copies version, file and stamp, so the stamp += 10 below cannot reach a run
        // already started.
        started.push_back(std::async(std::launch::async, [=] {
          return run_process(
              command({LV_PUBLISH_EXE, "--version", version, "--output", out, "--minisign-key", keys.sec,
                       "--timestamp", std::to_string(stamp + static_cast<std::uint64_t>(i)),
                       "--keep-releases", "2", "--keep-for", "0", file}));
        }));
      }
      stamp += 10;
      int succeeded = 0;
      for (auto& f : started) {
        auto run = f.get();
        ASSERT_TRUE(run.has_value());
        if (run->exit.exit_code == 0) {
          ++succeeded;
        } else {
          // A losing run may fail only one way: its signing time is not later than the one already
          // published, as when a run signed at stamp+3 wins the lock before one signed at stamp+1.
          EXPECT_EQ(run->exit.exit_code, 1) << run->err;
          EXPECT_NE(run->err.find("is not later than the published signature's"), std::string::npos)
              << run->err;
        }
      }
      // At least one run of each round must publish, so every round moves the live release.
      EXPECT_GE(succeeded, 1);
      expect_whole_release(out, *key, "round " + std::to_string(round));
      const std::string live = live_manifest(out).version;
      // The live release must be one of this round's versions.
      EXPECT_NE(std::ranges::find(versions, live), versions.end()) << live;
    }
  }
}

// A tree an earlier lv-publish wrote (no ledger, folders 0700) is adopted:
// its live release and its digest-named files enter the ledger, nothing is
// removed in the keep-for period, and a digest-named file with wrong bytes
// stops the adoption.
TEST(PublishTree, AdoptsATreeWithoutALedger) {
  TempDir tmp("lv-publish");
  const std::string out = tmp / "site";
  const std::string served = out + "/launcher/linux";
  // Release 4 is published after adoption; release 5 is written later.
  for (int v = 1; v <= 4; ++v) ASSERT_OK(write_file(tmp / std::to_string(v), "release " + std::to_string(v)));
  for (int v = 1; v <= 3; ++v) {
    PublishOptions o = options_for(std::to_string(v), out, tmp / std::to_string(v));
    o.keep_releases = 10;
    ASSERT_TRUE(publish_launcher(o).has_value());
  }
  // Deleting the ledger and closing the served folder to 0700 rebuilds a tree without a ledger.
  ASSERT_EQ(::unlink((served + "/releases.json").c_str()), 0);
  ASSERT_OK(change_mode(served, 0700));

  // The time given here becomes every adopted entry's published_at. The three entries come out
  // adopted, and the last is the live release 3, with the digest of the served manifest.
  auto adopted = load_or_adopt_ledger(out, 42);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().message;
  ASSERT_EQ(adopted->releases.size(), 3U);
  EXPECT_EQ(adopted->releases.back().version, "3");
  EXPECT_EQ(adopted->releases.back().sha256, sha256_hex("release 3"));
  EXPECT_EQ(adopted->releases.back().manifest_sha256,
            sha256_hex(read_file(served + "/manifest.json").value_or("")));
  for (const LedgerEntry& e : adopted->releases) {
    EXPECT_TRUE(e.adopted);
    EXPECT_EQ(e.published_at, 42);
  }

  PublishOptions next = options_for("4", out, tmp / "4");
  // Keep 1, yet nothing is removed and the 0700 folder is opened to 0755.
  next.keep_releases = 1;
  std::vector<std::string> removed;
  ASSERT_TRUE(publish_launcher(next, &removed).has_value());
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(list_dir(served + "/sha256").size(), 4U);
  EXPECT_EQ(file_mode(served), 0755U);

  // After the keep-for period, the ledger's order decides.
  g_now += 2 * 24 * 60 * 60;
  ASSERT_OK(write_file(tmp / "5", "release 5"));
  PublishOptions later = options_for("5", out, tmp / "5");
  later.keep_releases = 2;
  ASSERT_TRUE(publish_launcher(later, &removed).has_value());
  EXPECT_EQ(removed.size(), 3U);
  std::vector<std::string> expected{sha256_hex("release 4"), sha256_hex("release 5")};
  std::ranges::sort(expected);
  EXPECT_EQ(list_dir(served + "/sha256"), expected);

  // A cut file at a digest name.
  TempDir other("lv-publish");
  // A second tree whose ledger is gone and which holds a cut copy of release 2 at release 2's
  // digest name.
  const std::string out2 = other / "site";
  ASSERT_TRUE(publish_launcher(options_for("1", out2, tmp / "1")).has_value());
  ASSERT_EQ(::unlink((out2 + "/launcher/linux/releases.json").c_str()), 0);
  const std::string cut = out2 + "/launcher/linux/sha256/" + sha256_hex("release 2");
  ASSERT_OK(write_file(cut, "releas"));
  auto refused = publish_launcher(options_for("2", out2, tmp / "2"));
  ASSERT_FALSE(refused.has_value());
  // Adoption stops at the cut file and names it, and release 1 stays live.
  EXPECT_NE(refused.error().message.find(cut + " does not hold the bytes its name says"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(live_manifest(out2).version, "1");
}

// The manifest's signature at its digest name, identical to the fixed one,
// never replaced; the live signature's time counts before signing.
TEST(PublishTree, SignatureTravelsWithItsManifest) {
  TempDir tmp("lv-publish");
  const Keys keys = make_keys(tmp);
  const auto key = parse_minisign_public_key(read_file(keys.pub).value_or(""));
  ASSERT_TRUE(key.has_value());
  const std::string out = tmp / "site";
  const std::string served = out + "/launcher/linux";
  ASSERT_OK(write_file(tmp / "v1", "abc"));
  g_now = 1'700'000'000;
  PublishOptions first = options_for("1", out, tmp / "v1");
  first.minisign_key = keys.sec;
  ASSERT_TRUE(publish_launcher(first).has_value());
  const std::string manifest_text = read_file(served + "/manifest.json").value_or("");
  const std::string digest_sig = served + "/manifest/" + sha256_hex(manifest_text) + ".minisig";
  // The digest-named signature holds the same bytes as manifest.json.minisig and is served 0644.
  EXPECT_EQ(read_file(digest_sig).value_or("?"), read_file(served + "/manifest.json.minisig").value_or(""));
  EXPECT_EQ(file_mode(digest_sig), 0644U);
  expect_whole_release(out, *key, "first");

  // The same manifest again would need a second signature at that name.
  g_now += 60;
  // The same options again, 60 seconds later.
  auto again = publish_launcher(first);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message.find("this very manifest was published before"), std::string::npos);

  // A fresh CI folder, its clock an hour behind what players hold: the live
  // signature (here through the fetch seam) refuses the release.
  static std::string live_signature;
  live_signature = read_file(served + "/manifest.json.minisig").value_or("");
  TempDir fresh("lv-publish");
  // A fresh tree with no ledger of its own, so only the fetched live signature says what players
  // hold.
  PublishOptions behind = options_for("2", fresh / "site", tmp / "v1");
  behind.minisign_key = keys.sec;
  behind.live_url = "https://cdn.example.com";
  // The fetch must ask for exactly the configured live URL, and it answers with the first tree's
  // live signature.
  behind.fetch_live_signature = [](const std::string& url,
                                   const std::string&) -> Result<std::optional<std::string>> {
    EXPECT_EQ(url, "https://cdn.example.com");
    return live_signature;
  };
  // An hour before the live signature's time, signing would go backwards, so the run is refused.
  g_now = 1'700'000'000 - 3600;
  auto refused = publish_launcher(behind);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("set this machine's clock right"), std::string::npos)
      << refused.error().message;
  // With the clock right it publishes, and the URL stays in the ledger.
  g_now = 1'700'000'000 + 120;
  ASSERT_TRUE(publish_launcher(behind).has_value());
  auto ledger = load_or_adopt_ledger(fresh / "site", 0);
  ASSERT_TRUE(ledger.has_value());
  EXPECT_EQ(ledger->live_url, "https://cdn.example.com");
}

}  // namespace
}  // namespace lv::test
