// A staged rollout through the whole update sequence against an HTTPS
// server of our own: the player whose bucket is inside the share installs
// the staged release from its digest-named URL, the others the stable one;
// a halt brings the first back through the normal decision; a staged
// launcher the server lacks fails without the fixed name's wrong bytes; a
// broken staged member leaves everyone on the stable release. The log
// names the outcome in one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hex.hpp"
#include "install/install_paths.hpp"
#include "install/player_id.hpp"
#include "support/update_run_fixture.hpp"
#include "worker/staged_choice.hpp"

namespace lv::test {
namespace {

constexpr unsigned SHARE = 30;

// The first id, counting up, whose bucket for `sha256` is inside the share
// (or outside it).
std::string id_record(const std::string& sha256, bool inside) {
  for (std::uint64_t n = 1;; ++n) {
    PlayerId id;
    for (std::size_t i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    if ((rollout_bucket(id, sha256) < SHARE) == inside) return encode_player_id(id);
  }
}

class StagedRollout : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.prepare();
    staged_body_ = padded_launcher("3.0", 150 * 1024);
    staged_sha256_ = sha256_hex(staged_body_);
    f_.digest_files[staged_sha256_] = staged_body_;
    // The stable release only at the fixed name, as a tree without digest
    // names would have it: a staged player must never be sent there.
    f_.digest_status = 404;
    f_.manifest.staged = StagedRelease{"3.0", staged_sha256_, staged_body_.size(), SHARE};
    f_.start_server();
  }

  // A player with 1.0 installed and the given id.
  void player(const std::string& name, bool inside) {
    f_.install_dir = f_.home / name;
    ASSERT_OK(make_directory(f_.install_dir, 0700));
    f_.install(OLD_LAUNCHER, "1.0");
    ASSERT_OK(write_file(player_id_path(f_.install_dir), id_record(staged_sha256_, inside), 0600));
  }

  [[nodiscard]] std::string log() const { return read_file(event_log_path(f_.install_dir)).value_or(""); }

  [[nodiscard]] std::string staged_path() const { return std::string(DIGEST_DIR_PATH) + staged_sha256_; }

  UpdateRun f_;
  std::string staged_body_;
  std::string staged_sha256_;
};

TEST_F(StagedRollout, TheShareTakesTheStagedReleaseAndAHaltBringsItBack) {
  player("inside", true);
  const std::size_t asked_before = f_.server->paths().size();
  Outcome out = f_.run();
  ASSERT_EQ(out.launched, 1);
  EXPECT_EQ(read_file(f_.launcher()), staged_body_);
  EXPECT_EQ(read_file(f_.state()), state_bytes("3.0"));
  EXPECT_NE(log().find("] staged 3.0 at 30 %: taken\n"), std::string::npos) << log();
  EXPECT_NE(log().find("] decision: install version 3.0 (version differs: version 1.0 installed)\n"),
            std::string::npos)
      << log();
  std::vector<std::string> asked = f_.server->paths();
  asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(asked_before));
  EXPECT_EQ(std::count(asked.begin(), asked.end(), staged_path()), 1) << "the staged launcher by its digest";
  EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string(LAUNCHER_DOWNLOAD_PATH)), 0);

  // Started again with nothing changed: current, nothing fetched.
  out = f_.run();
  ASSERT_EQ(out.launched, 1);
  EXPECT_EQ(read_file(f_.launcher()), staged_body_);

  // Halted: the same player goes back to the stable release.
  f_.manifest.staged->percent = 0;
  out = f_.run();
  ASSERT_EQ(out.launched, 1);
  EXPECT_EQ(read_file(f_.launcher()), f_.body);
  EXPECT_EQ(read_file(f_.state()), state_bytes("2.0"));
  EXPECT_NE(log().find("] staged 3.0 at 0 %: not taken\n"), std::string::npos) << log();
  EXPECT_NE(log().find("] decision: install version 2.0 (version differs: version 3.0 installed)\n"),
            std::string::npos)
      << log();
}

TEST_F(StagedRollout, PlayersOutsideTheShareTakeTheStableRelease) {
  player("outside", false);
  const Outcome out = f_.run();
  ASSERT_EQ(out.launched, 1);
  EXPECT_EQ(read_file(f_.launcher()), f_.body);
  EXPECT_NE(log().find("] staged 3.0 at 30 %: not taken\n"), std::string::npos) << log();
  // The log names the outcome, never the bucket or the id.
  const std::string id = read_file(player_id_path(f_.install_dir)).value_or("?");
  EXPECT_EQ(log().find(id.substr(0, 32)), std::string::npos);
  EXPECT_EQ(log().find("bucket"), std::string::npos);
}

// A new install has no id: it is made, and decides from then on.
TEST_F(StagedRollout, ANewPlayerGetsAnIdThatKeepsItsChoice) {
  f_.install_dir = f_.home / "new";
  ASSERT_OK(make_directory(f_.install_dir, 0700));
  ASSERT_EQ(f_.run().launched, 1);
  const Result<std::string> id = read_file(player_id_path(f_.install_dir));
  ASSERT_OK(id);
  PlayerId parsed;
  ASSERT_TRUE(parse_lower_hex(id->substr(0, 32), parsed.bytes));
  const bool inside = rollout_bucket(parsed, staged_sha256_) < SHARE;
  EXPECT_EQ(read_file(f_.launcher()), inside ? staged_body_ : f_.body);
  ASSERT_EQ(f_.run().launched, 1);
  EXPECT_EQ(read_file(player_id_path(f_.install_dir)), *id);
  EXPECT_EQ(read_file(f_.launcher()), inside ? staged_body_ : f_.body);
}

TEST_F(StagedRollout, AStagedLauncherTheServerLacksFailsWithoutTheFixedName) {
  player("inside", true);
  f_.digest_files.clear();
  const std::size_t asked_before = f_.server->paths().size();
  const Outcome out = f_.run();
  EXPECT_EQ(out.launched, 0);
  const auto* failed = std::get_if<Failed>(&out.final_status);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, "Download failed: HTTP status client error (404 Not Found) for url (" +
                                 f_.base_url() + staged_path() + ")");
  const std::vector<std::string> all = f_.server->paths();
  EXPECT_EQ(std::count(all.begin() + static_cast<std::ptrdiff_t>(asked_before), all.end(),
                       std::string(LAUNCHER_DOWNLOAD_PATH)),
            0);
  EXPECT_EQ(read_file(f_.launcher()), OLD_LAUNCHER) << "the installed launcher stays";
}

TEST_F(StagedRollout, ABrokenStagedMemberKeepsEveryoneOnTheStableRelease) {
  player("inside", true);
  f_.manifest_text = R"({"version": "2.0", "sha256": ")" + f_.manifest.sha256 + R"(", "size": )" +
                     std::to_string(f_.manifest.size) + R"(, "staged": {"version": "3.0", "sha256": ")" +
                     staged_sha256_ + R"(", "size": )" + std::to_string(staged_body_.size()) +
                     R"(, "percent": 300}})";
  const Outcome out = f_.run();
  ASSERT_EQ(out.launched, 1);
  EXPECT_EQ(read_file(f_.launcher()), f_.body);
  EXPECT_NE(log().find("] staged release ignored (`percent` 300 is over 100)\n"), std::string::npos) << log();
}

}  // namespace
}  // namespace lv::test
