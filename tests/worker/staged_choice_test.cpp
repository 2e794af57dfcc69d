// Which release a player takes from a manifest with a staged member: the
// bucket rule (its values computed independently, with Python's hashlib, so
// the rollout rig and the program agree), the share it selects, and what a
// missing id or a left-out member means.
#include "worker/staged_choice.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/hex.hpp"
#include "install/install_paths.hpp"
#include "support/checks.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

// sha256("release 2.0.0") and sha256("release 2.0.1"): two staged releases.
const std::string A = "35124b4e7639daa4ea09f22f5b32a86751347a1a032197f5208068d3ac1baabc";
const std::string B = "bef4d369be342b9939c3946dc97f573ad8071a37063ecaf4dae90c97a176a312";
const std::string STABLE = std::string(64, 'e');

PlayerId id_of(std::string_view hex) {
  PlayerId id;
  EXPECT_TRUE(parse_lower_hex(hex, id.bytes)) << hex;
  return id;
}

// The id whose 16 bytes are `n` big-endian.
PlayerId numbered(std::uint64_t n) {
  PlayerId id;
  for (std::size_t i = 0; i < 8; ++i) {
    id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  return id;
}

LauncherManifest with_staged(unsigned percent, const std::string& sha256 = A) {
  return LauncherManifest{"1.0.0", STABLE, 100, StagedRelease{"2.0.0", sha256, 200, percent}};
}

TEST(StagedChoice, BucketsAreTheFirstEightDigestBytesModuloAHundred) {
  // int.from_bytes(hashlib.sha256(id + sha.encode()).digest()[:8], "big") % 100
  struct Case {
    const char* id;
    unsigned bucket_a;
    unsigned bucket_b;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", 44, 79},     {"ffffffffffffffffffffffffffffffff", 69, 55},
      {"000102030405060708090a0b0c0d0e0f", 41, 87},     {"00112233445566778899aabbccddeeff", 90, 11},
      {"00000000000000000000000000000030", 0, 0xFFFF},  {"00000000000000000000000000000010", 99, 0xFFFF},
      {"0000000000000000000000000000002a", 10, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(rollout_bucket(id_of(c.id), A), c.bucket_a);
    if (c.bucket_b != 0xFFFF) {
      EXPECT_EQ(rollout_bucket(id_of(c.id), B), c.bucket_b);
    }
  }
}

TEST(StagedChoice, TheShareDecidesByBucket) {
  const PlayerId bucket_0 = id_of("00000000000000000000000000000030");
  const PlayerId bucket_10 = id_of("0000000000000000000000000000002a");
  const PlayerId bucket_99 = id_of("00000000000000000000000000000010");
  struct Case {
    const char* name;
    LauncherManifest manifest;
    std::optional<PlayerId> id;
    bool staged;
    std::string log_line;
  };
  const Case cases[] = {
      {"no staged member", LauncherManifest{"1.0.0", STABLE, 100}, bucket_0, false, ""},
      {"bucket below the share", with_staged(11), bucket_10, true, "staged 2.0.0 at 11 %: taken"},
      {"bucket at the share", with_staged(10), bucket_10, false, "staged 2.0.0 at 10 %: not taken"},
      {"bucket 0 at 1 %", with_staged(1), bucket_0, true, "staged 2.0.0 at 1 %: taken"},
      {"halted", with_staged(0), bucket_0, false, "staged 2.0.0 at 0 %: not taken"},
      {"bucket 99 at 99 %", with_staged(99), bucket_99, false, "staged 2.0.0 at 99 %: not taken"},
      {"everyone at 100 %", with_staged(100), bucket_99, true, "staged 2.0.0 at 100 %: taken"},
      {"no id at 100 %", with_staged(100), std::nullopt, true, "staged 2.0.0 at 100 %: taken"},
      {"no id stays stable", with_staged(99), std::nullopt, false, "staged 2.0.0 at 99 %: not taken"},
      {"a left-out member", LauncherManifest{"1.0.0", STABLE, 100, std::nullopt, "missing field `percent`"},
       bucket_0, false, "staged release ignored (missing field `percent`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReleaseChoice choice = choose_release(c.manifest, c.id);
    EXPECT_EQ(choice.staged, c.staged);
    EXPECT_EQ(choice.log_line, c.log_line);
    EXPECT_EQ(choice.release.version, c.staged ? "2.0.0" : "1.0.0");
    EXPECT_EQ(choice.release.sha256, c.staged ? A : STABLE);
    EXPECT_EQ(choice.release.size, c.staged ? 200U : 100U);
    EXPECT_FALSE(choice.release.staged) << "the release alone, without the staged member";
  }
}

// Over many players: each share takes close to its size, a raise only adds
// players, a halt takes every one back, and another release's buckets are
// drawn afresh. The ids are fixed, so the counts are too.
TEST(StagedChoice, RaisingTheShareOnlyAddsPlayers) {
  constexpr std::uint64_t PLAYERS = 2000;
  const unsigned steps[] = {1, 10, 50, 99, 100};
  std::vector<bool> before(PLAYERS, false);
  for (const unsigned percent : steps) {
    SCOPED_TRACE(percent);
    std::uint64_t taken = 0;
    for (std::uint64_t i = 0; i < PLAYERS; ++i) {
      const bool now = choose_release(with_staged(percent), numbered(i)).staged;
      EXPECT_TRUE(now || !before[i]) << "player " << i << " moved back on a raise";
      before[i] = now;
      taken += now ? 1 : 0;
    }
    const double share = 100.0 * static_cast<double>(taken) / PLAYERS;
    EXPECT_NEAR(share, percent, 3.0);
  }
  std::uint64_t same_bucket = 0;
  for (std::uint64_t i = 0; i < PLAYERS; ++i) {
    EXPECT_FALSE(choose_release(with_staged(0), numbered(i)).staged);
    same_bucket += rollout_bucket(numbered(i), A) == rollout_bucket(numbered(i), B) ? 1 : 0;
  }
  EXPECT_LT(same_bucket, PLAYERS / 20) << "another staged digest shuffles the players";
}

// The id is read or made only where the share needs one, and kept: the same
// install always lands in the same bucket.
TEST(StagedChoice, TheInstallsIdIsMadeOnlyWhenTheShareNeedsIt) {
  TempDir dir;
  for (const unsigned percent : {0U, 100U}) {
    std::optional<Failure> failure;
    (void)choose_release_for(dir.path(), with_staged(percent), &failure);
    EXPECT_FALSE(failure);
    EXPECT_FALSE(path_exists(player_id_path(dir.path()))) << percent;
  }
  (void)choose_release_for(dir.path(), LauncherManifest{"1.0.0", STABLE, 100}, nullptr);
  EXPECT_FALSE(path_exists(player_id_path(dir.path())));

  ASSERT_OK(write_file(player_id_path(dir.path()), "0000000000000000000000000000002a\n", 0600));
  for (const unsigned percent : {10U, 11U}) {
    std::optional<Failure> failure;
    const ReleaseChoice choice = choose_release_for(dir.path(), with_staged(percent), &failure);
    EXPECT_FALSE(failure);
    EXPECT_EQ(choice.staged, percent == 11) << percent;
  }
  EXPECT_EQ(read_file(player_id_path(dir.path())), "0000000000000000000000000000002a\n");
}

}  // namespace
}  // namespace lv::test
