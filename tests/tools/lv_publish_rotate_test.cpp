// lv-publish rotate-key: the statement it writes is one the player accepts,
// later statements are issued later, and the upload sends them before any
// manifest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/key_statement.hpp"
#include "key_rotation_command.hpp"
#include "ledger_file.hpp"
#include "publish.hpp"
#include "support/checks.hpp"
#include "support/files.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_dir.hpp"
#include "upload_plan.hpp"

namespace lv::test {
namespace {

std::int64_t g_now = 0;
std::int64_t test_clock() {
  return g_now;
}

TEST(RotateKeyArgs, TakesEachOptionOnceAndRetiresAnyNumber) {
  const auto parsed = parse_rotate_key_args(
      {"--from", "old.key", "--to=new.pub", "--retire", "old.pub", "--retire=older.pub", "--output", "site"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->from_key, "old.key");
  EXPECT_EQ(parsed->to_public_key, "new.pub");
  EXPECT_EQ(parsed->retire_keys, (std::vector<std::string>{"old.pub", "older.pub"}));
  EXPECT_EQ(parsed->output_dir, "site");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--to", "n", "--output", "o"}, "missing --from (the secret key players trust now)"},
      {{"--from", "k", "--output", "o"}, "missing --to (the next key's public key)"},
      {{"--from", "k", "--to", "n"}, "missing --output"},
      {{"--from", "k", "--from", "j", "--to", "n", "--output", "o"}, "option --from given twice"},
      {{"--from", "k", "--to", "n", "--output"}, "option --output needs a value"},
      {{"--from=", "--to", "n", "--output", "o"}, "option --from needs a value"},
      {{"--from", "k", "--to", "n", "--output", "o", "--force"}, "unknown argument --force"},
      {{"--from", "k", "--to", "n", "--output", "o", "--fromage=1"}, "unknown argument --fromage=1"},
      {{"--from", "k", "--to", "n", "--output", "o", "--lock-wait", "soon"},
       "--lock-wait takes a duration such as 90s or 5m, got 'soon'"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const auto refused = parse_rotate_key_args(c.args);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.message);
  }
}

TEST(RotateKey, WritesAStatementThePlayerTakesAndUploadsItBeforeTheManifest) {
  TempDir tmp("lv-rotate");
  ASSERT_FALSE(std::string(LV_MINISIGN).empty()) << "the minisign tool was not found when configuring";
  for (const char* name : {"old", "new", "newer"}) {
    ASSERT_OK(make_minisign_key_pair(LV_MINISIGN, tmp / (std::string(name) + ".pub"),
                                     tmp / (std::string(name) + ".key")));
  }
  const auto key = [&](const char* name) {
    return parse_minisign_public_key(read_file(tmp / (std::string(name) + ".pub")).value_or("")).value();
  };
  const std::string site = tmp / "site";
  ASSERT_OK(write_file(tmp / "v1", "abc"));
  g_now = 1'700'000'000;
  PublishOptions first{"1", site, tmp / "v1", false, tmp / "old.key"};
  first.clock = test_clock;
  ASSERT_TRUE(publish_launcher(first).has_value());

  RotateKeyOptions rotate;
  rotate.output_dir = site;
  rotate.from_key = tmp / "old.key";
  rotate.to_public_key = tmp / "new.pub";
  rotate.retire_keys = {tmp / "old.pub"};
  rotate.clock = test_clock;
  const auto written = write_key_statement(rotate);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(*written, (KeyStatement{1'700'000'000, {key("new")}, {key("old")}}));

  const std::string text = read_file(site + "/launcher/linux/keys.txt").value_or("");
  const std::string signature = read_file(site + "/launcher/linux/keys.txt.minisig").value_or("");
  EXPECT_EQ(text, encode_key_statement(*written));
  const std::vector<MinisignPublicKey> built_in{key("old")};
  const auto trusted = accept_key_statement(text, signature, built_in, {});
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  EXPECT_EQ(effective_signing_keys(built_in, *trusted), std::vector<MinisignPublicKey>{key("new")});

  // The ledger keeps it, and the upload sends it before the manifest.
  const auto ledger = load_or_adopt_ledger(site, g_now);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message;
  EXPECT_EQ(ledger->key_statement_issued, 1'700'000'000U);
  std::vector<std::string> sent;
  for (const UploadStep& step : upload_plan(*ledger)) sent.push_back(step.path);
  const auto at = [&](const std::string& path) { return std::ranges::find(sent, path) - sent.begin(); };
  EXPECT_LT(at("launcher/linux/keys.txt"), at("launcher/linux/keys.txt.minisig"));
  EXPECT_LT(at("launcher/linux/keys.txt.minisig"), at("launcher/linux/manifest.json"));
  EXPECT_LT(at("launcher/linux/manifest.json"), static_cast<std::ptrdiff_t>(sent.size()));

  // The retired key can sign neither a release nor a statement any more:
  // every player who followed the statement would refuse it. Nothing is
  // published by the refused runs.
  const std::string manifest_before = read_file(site + "/launcher/linux/manifest.json").value_or("");
  ASSERT_OK(write_file(tmp / "v2", "abcd"));
  g_now += 10;
  PublishOptions with_retired{"2", site, tmp / "v2", false, tmp / "old.key"};
  with_retired.clock = test_clock;
  const auto refused = publish_launcher(with_retired);
  ASSERT_FALSE(refused.has_value());
  const std::string old_id = format_key_id(key("old").key_id);
  const std::string new_id = format_key_id(key("new").key_id);
  EXPECT_EQ(refused.error().message, tmp / "old.key" + " (key " + old_id +
                                         ") is retired by the key statement in " + site +
                                         " (issued 1700000000): players who followed it refuse the manifest "
                                         "it signs; sign with the key the statement adds (" +
                                         new_id + ")");
  EXPECT_EQ(read_file(site + "/launcher/linux/manifest.json").value_or(""), manifest_before);
  RotateKeyOptions from_retired = rotate;
  from_retired.to_public_key = tmp / "newer.pub";
  from_retired.retire_keys.clear();
  const auto refused_statement = write_key_statement(from_retired);
  ASSERT_FALSE(refused_statement.has_value());
  EXPECT_TRUE(refused_statement.error().message.ends_with(
      "players who followed it refuse the key statement it signs; sign with the key the statement adds (" +
      new_id + ")"))
      << refused_statement.error().message;
  EXPECT_EQ(read_file(site + "/launcher/linux/keys.txt").value_or(""), text);
  with_retired.minisign_key = tmp / "new.key";
  const auto with_new = publish_launcher(with_retired);
  ASSERT_TRUE(with_new.has_value()) << with_new.error().message;
  g_now = 1'700'000'000;

  // The next rotation in the same second is issued a second later, so players
  // who took the first take it too; signed by the retired key it is refused.
  rotate.from_key = tmp / "new.key";
  rotate.to_public_key = tmp / "newer.pub";
  rotate.retire_keys.clear();
  const auto again = write_key_statement(rotate);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->issued, 1'700'000'001U);
  const auto after = accept_key_statement(read_file(site + "/launcher/linux/keys.txt").value_or(""),
                                          read_file(site + "/launcher/linux/keys.txt.minisig").value_or(""),
                                          built_in, *trusted);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(effective_signing_keys(built_in, *after),
            (std::vector<MinisignPublicKey>{key("new"), key("newer")}));

  rotate.from_key = tmp / "old.key";
  rotate.to_public_key = tmp / "old.pub";
  ASSERT_TRUE(write_key_statement(rotate).has_value());
  const auto back = accept_key_statement(read_file(site + "/launcher/linux/keys.txt").value_or(""),
                                         read_file(site + "/launcher/linux/keys.txt.minisig").value_or(""),
                                         built_in, *after);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().message, KEY_STATEMENT_RETIRED_KEY);

  rotate.retire_keys = {tmp / "old.pub"};
  const auto self = write_key_statement(rotate);
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().message, "the key to rotate to cannot be retired in the same statement");
}

}  // namespace
}  // namespace lv::test
