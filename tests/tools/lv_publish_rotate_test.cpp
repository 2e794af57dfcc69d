// lv-publish rotate-key: the statements it writes make a chain every
// player follows from any key the studio used, later statements are issued
// later, no retired key signs again, the upload sends every statement
// before any manifest, and check walks the chain as a player does.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "formats/key_statement.hpp"
#include "formats/server_layout.hpp"
#include "key_rotation_command.hpp"
#include "ledger_file.hpp"
#include "publish.hpp"
#include "release_check.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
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

// A tree published with the key "a", and keys "b" and "c" to rotate to:
// made once for the suite by the real minisign tool; each test publishes in
// a tree of its own.
class RotateKey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir("lv-rotate-keys");
    ASSERT_FALSE(std::string(LV_MINISIGN).empty()) << "the minisign tool was not found when configuring";
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_OK(make_minisign_key_pair(LV_MINISIGN, *keys_ / (std::string(name) + ".pub"),
                                       *keys_ / (std::string(name) + ".key")));
    }
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    g_now = 1'700'000'000;
    publish("1", "a");
  }

  static std::string secret(const char* name) { return *keys_ / (std::string(name) + ".key"); }
  static std::string pub(const char* name) { return *keys_ / (std::string(name) + ".pub"); }
  static MinisignPublicKey key(const char* name) {
    return parse_minisign_public_key(read_file(pub(name)).value_or("")).value_or(MinisignPublicKey{});
  }
  static std::string id(const char* name) { return format_key_id(key(name).key_id); }

  // A release signed with `signer`, ten seconds after the last step.
  Result<LauncherManifest> publish(const std::string& version, const char* signer,
                                   PublishOptions change(PublishOptions) = nullptr) {
    g_now += 10;
    EXPECT_OK(write_file(tmp_ / ("v" + version), "launcher " + version));
    PublishOptions o{version, site_, tmp_ / ("v" + version), false, secret(signer)};
    o.clock = test_clock;
    if (change != nullptr) o = change(o);
    return publish_launcher(o);
  }

  // `rotate-key --from FROM --to TO [--retire R]...`, a second after the
  // last step.
  Result<KeyStatement> rotate(const char* from, const char* to, std::vector<const char*> retire = {}) {
    g_now += 1;
    RotateKeyOptions o;
    o.output_dir = site_;
    o.from_key = secret(from);
    o.to_public_key = pub(to);
    for (const char* r : retire) o.retire_keys.push_back(pub(r));
    o.clock = test_clock;
    return write_key_statement(o);
  }

  [[nodiscard]] std::string served(const std::string& path) const {
    return read_file(site_ + "/" + path).value_or("(missing)");
  }
  [[nodiscard]] std::string keys_txt() const { return served("launcher/linux/keys.txt"); }
  [[nodiscard]] std::string keys_sig() const { return served("launcher/linux/keys.txt.minisig"); }

  // What a player built with `built_in` and holding `trusted` makes of the
  // tree's chain, walked as the program walks it.
  [[nodiscard]] Result<ChainAcceptance> follow(std::vector<MinisignPublicKey> built_in,
                                               const TrustedKeys& trusted = {}) const {
    const KeyStatementSource source =
        [&](const std::string& sha) -> Result<std::optional<SignedKeyStatement>> {
      const auto text = read_file(site_ + "/" + served_key_statement_path(sha));
      const auto signature = read_file(site_ + "/" + served_key_statement_signature_path(sha));
      if (!text || !signature) return std::optional<SignedKeyStatement>{};
      return SignedKeyStatement{*text, *signature, ""};
    };
    return accept_key_statement_chain(
        walk_key_statement_chain({keys_txt(), keys_sig(), ""}, source, trusted.issued), built_in, trusted);
  }

  [[nodiscard]] std::vector<std::string> upload_paths() const {
    std::vector<std::string> sent;
    for (const UploadStep& step : upload_plan(load_or_adopt_ledger(site_, g_now).value_or(ReleaseLedger{}))) {
      sent.push_back((step.kind == UploadStep::Kind::REMOVE ? "remove " : "") + step.path);
    }
    return sent;
  }

  static TempDir* keys_;
  TempDir tmp_{"lv-rotate"};
  std::string site_ = tmp_ / "site";
};

TempDir* RotateKey::keys_ = nullptr;

TEST_F(RotateKey, TheFirstStatementIsOneThePlayerTakesSentBeforeTheManifest) {
  const auto written = rotate("a", "b", {"a"});
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(*written, (KeyStatement{1'700'000'011, {key("b")}, {key("a")}}));
  const std::string sha = sha256_hex(keys_txt());
  EXPECT_EQ(keys_txt(), encode_key_statement(*written));
  // Kept by its digest too, the same bytes; the chain's first names none
  // before it.
  EXPECT_EQ(served(served_key_statement_path(sha)), keys_txt());
  EXPECT_EQ(served(served_key_statement_signature_path(sha)), keys_sig());
  EXPECT_NE(keys_sig().find("trusted comment: timestamp:1700000011\n"), std::string::npos) << keys_sig();

  const std::vector<MinisignPublicKey> built_in{key("a")};
  const auto trusted = accept_key_statement(keys_txt(), keys_sig(), built_in, {});
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  EXPECT_EQ(effective_signing_keys(built_in, *trusted), std::vector<MinisignPublicKey>{key("b")});

  const auto ledger = load_or_adopt_ledger(site_, g_now);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message;
  EXPECT_EQ(ledger->key_statement_issued, 1'700'000'011U);
  EXPECT_EQ(ledger->key_statements, (std::vector<LedgerKeyStatement>{{1'700'000'011, sha}}));
  const std::vector<std::string> sent = upload_paths();
  const auto at = [&](const std::string& path) { return std::ranges::find(sent, path) - sent.begin(); };
  EXPECT_LT(at(served_key_statement_path(sha)), at(served_key_statement_signature_path(sha)));
  EXPECT_LT(at(served_key_statement_signature_path(sha)), at("launcher/linux/keys.txt"));
  EXPECT_LT(at("launcher/linux/keys.txt"), at("launcher/linux/keys.txt.minisig"));
  EXPECT_LT(at("launcher/linux/keys.txt.minisig"), at("launcher/linux/manifest.json"));
  EXPECT_LT(at("launcher/linux/manifest.json"), static_cast<std::ptrdiff_t>(sent.size()));

  // The retired key signs neither a release nor a statement any more: every
  // player who followed the statement would refuse it. Nothing is published
  // by the refused runs.
  const std::string manifest_before = served("launcher/linux/manifest.json");
  const auto refused = publish("2", "a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            secret("a") + " (key " + id("a") + ") is retired by the key statement in " + site_ +
                " issued 1700000011: players who followed it refuse the manifest it signs; sign with a key "
                "the statements still trust (" +
                id("b") + ")");
  EXPECT_EQ(served("launcher/linux/manifest.json"), manifest_before);
  const std::string text = keys_txt();
  const auto refused_statement = rotate("a", "c");
  ASSERT_FALSE(refused_statement.has_value());
  EXPECT_TRUE(refused_statement.error().message.ends_with(
      "players who followed it refuse the key statement it signs; sign with a key the statements still "
      "trust (" +
      id("b") + ")"))
      << refused_statement.error().message;
  EXPECT_EQ(keys_txt(), text);
  ASSERT_TRUE(publish("2", "b").has_value());

  // The next rotation in the same second is issued a second later, so
  // players who took the first take it too.
  g_now = 1'700'000'000;
  const auto again = rotate("b", "c");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->issued, 1'700'000'012U);
  const auto after = accept_key_statement(keys_txt(), keys_sig(), built_in, *trusted);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(effective_signing_keys(built_in, *after), (std::vector<MinisignPublicKey>{key("b"), key("c")}));

  const auto self = rotate("b", "c", {"c"});
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().message, "the key to rotate to cannot be retired in the same statement");
}

// A→B, then B→C: a player on A who never started during B's time follows
// both, a build from before the chain that took A→B follows keys.txt alone
// as it always did, and neither retired key signs again, whichever
// statement retired it.
TEST_F(RotateKey, TwoRotationsMakeAChainEveryEarlierKeyFollows) {
  ASSERT_TRUE(rotate("a", "b", {"a"}).has_value());
  const std::string first_text = keys_txt();
  const std::string first = sha256_hex(first_text);
  ASSERT_TRUE(publish("2", "b").has_value());
  const auto second_statement = rotate("b", "c", {"b"});
  ASSERT_TRUE(second_statement.has_value()) << second_statement.error().message;
  ASSERT_TRUE(publish("3", "c").has_value());
  const std::string second = sha256_hex(keys_txt());

  // The first stays where it was; the newest is at both names and links
  // back to it.
  EXPECT_EQ(served(served_key_statement_path(first)), first_text);
  EXPECT_EQ(served(served_key_statement_path(second)), keys_txt());
  EXPECT_EQ(served(served_key_statement_signature_path(second)), keys_sig());
  EXPECT_NE(keys_sig().find("\tprevious:" + first + "\n"), std::string::npos) << keys_sig();
  const auto ledger = load_or_adopt_ledger(site_, g_now);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message;
  EXPECT_EQ(ledger->key_statements,
            (std::vector<LedgerKeyStatement>{{1'700'000'011, first}, {second_statement->issued, second}}));
  EXPECT_EQ(ledger->key_statement_issued, second_statement->issued);

  // A player built with A alone walks back to A→B and takes both.
  const auto walked = follow({key("a")});
  ASSERT_TRUE(walked.has_value()) << walked.error().message;
  EXPECT_EQ(walked->accepted, 2U);
  EXPECT_EQ(effective_signing_keys(std::vector<MinisignPublicKey>{key("a")}, walked->trusted),
            std::vector<MinisignPublicKey>{key("c")});
  // A build from before the chain reads keys.txt alone, as it always did:
  // having taken A→B it follows B→C; on A alone it cannot (that one is
  // what the chain is for).
  const TrustedKeys took_first =
      accept_key_statement(first_text, served(served_key_statement_signature_path(first)),
                           std::vector<MinisignPublicKey>{key("a")}, {})
          .value_or(TrustedKeys{});
  const auto old_build =
      accept_key_statement(keys_txt(), keys_sig(), std::vector<MinisignPublicKey>{key("a")}, took_first);
  ASSERT_TRUE(old_build.has_value()) << old_build.error().message;
  EXPECT_EQ(old_build->retired, (std::vector<MinisignKeyId>{key("a").key_id, key("b").key_id}));
  const auto stranded =
      accept_key_statement(keys_txt(), keys_sig(), std::vector<MinisignPublicKey>{key("a")}, {});
  ASSERT_FALSE(stranded.has_value());
  EXPECT_EQ(stranded.error().message, KEY_STATEMENT_OTHER_KEY);

  // Every statement goes up before keys.txt, oldest first, and all before
  // the manifest.
  const std::vector<std::string> sent = upload_paths();
  const auto at = [&](const std::string& path) { return std::ranges::find(sent, path) - sent.begin(); };
  const std::vector<std::string> order{
      served_key_statement_path(first),  served_key_statement_signature_path(first),
      served_key_statement_path(second), served_key_statement_signature_path(second),
      "launcher/linux/keys.txt",         "launcher/linux/keys.txt.minisig",
      "launcher/linux/manifest.json"};
  for (std::size_t i = 1; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_LT(at(order[i - 1]), at(order[i]));
  }

  // A stays retired though B→C says nothing of it.
  struct Refused {
    const char* signer;
    std::uint64_t issued;  // of the statement that retired it
  };
  for (const Refused& r : {Refused{"a", 1'700'000'011}, Refused{"b", second_statement->issued}}) {
    SCOPED_TRACE(r.signer);
    const std::string manifest_before = served("launcher/linux/manifest.json");
    const auto release = publish("4", r.signer);
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(release.error().message,
              secret(r.signer) + " (key " + format_key_id(key(r.signer).key_id) +
                  ") is retired by the key statement in " + site_ + " issued " + std::to_string(r.issued) +
                  ": players who followed it refuse the manifest it signs; sign with a key the statements "
                  "still trust (" +
                  id("c") + ")");
    EXPECT_EQ(served("launcher/linux/manifest.json"), manifest_before);
    const auto statement = rotate(r.signer, r.signer == std::string("a") ? "b" : "a");
    ASSERT_FALSE(statement.has_value());
    EXPECT_NE(statement.error().message.find("is retired by the key statement"), std::string::npos);
  }
  EXPECT_EQ(served(served_key_statement_path(second)), keys_txt());
}

// Pruning takes releases, never a statement: a player on an old key may
// come years later.
TEST_F(RotateKey, PruningNeverRemovesAStatement) {
  ASSERT_TRUE(rotate("a", "b", {"a"}).has_value());
  const std::string first = sha256_hex(keys_txt());
  ASSERT_TRUE(rotate("b", "c", {"b"}).has_value());
  const std::string second = sha256_hex(keys_txt());
  const auto keep_one = [](PublishOptions o) {
    o.keep_releases = 1;
    o.keep_for = std::chrono::seconds{0};
    return o;
  };
  for (const char* version : {"2", "3", "4"}) {
    std::vector<std::string> removed;
    g_now += 10;
    ASSERT_OK(write_file(tmp_ / (std::string("v") + version), std::string("launcher ") + version));
    PublishOptions o = keep_one({version, site_, tmp_ / (std::string("v") + version), false, secret("c")});
    o.clock = test_clock;
    ASSERT_TRUE(publish_launcher(o, &removed).has_value());
    for (const std::string& path : removed)
      EXPECT_FALSE(path.starts_with(served_key_statement_dir())) << path;
  }
  for (const std::string& sha : {first, second}) {
    EXPECT_TRUE(path_exists(site_ + "/" + served_key_statement_path(sha)));
    EXPECT_TRUE(path_exists(site_ + "/" + served_key_statement_signature_path(sha)));
  }
  const std::vector<std::string> sent = upload_paths();
  EXPECT_NE(std::ranges::find(sent, "remove " + served_digest_launcher_path(sha256_hex("launcher 1"))),
            sent.end());
  EXPECT_TRUE(std::ranges::none_of(
      sent, [](const std::string& p) { return p.starts_with("remove " + served_key_statement_dir()); }));
  EXPECT_NE(std::ranges::find(sent, served_key_statement_path(first)), sent.end());
}

// A tree that lost its ledger (or was copied without it) still uploads its
// statements: adopting it records them from the tree.
TEST_F(RotateKey, ATreeAdoptedWithoutALedgerKeepsItsStatements) {
  ASSERT_TRUE(rotate("a", "b", {"a"}).has_value());
  const std::string first = sha256_hex(keys_txt());
  const auto second = rotate("b", "c", {"b"});
  ASSERT_TRUE(second.has_value()) << second.error().message;
  ASSERT_EQ(::unlink((site_ + "/launcher/linux/releases.json").c_str()), 0);
  const auto adopted = load_or_adopt_ledger(site_, g_now);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().message;
  EXPECT_EQ(adopted->key_statements, (std::vector<LedgerKeyStatement>{
                                         {1'700'000'011, first}, {second->issued, sha256_hex(keys_txt())}}));
  EXPECT_EQ(adopted->key_statement_issued, second->issued);
  const std::vector<std::string> sent = upload_paths();
  EXPECT_NE(std::ranges::find(sent, served_key_statement_path(first)), sent.end());
}

// A tree whose one statement was written before statements were chained
// (keys.txt alone, the ledger knowing only when it was issued) is taken
// into the chain by the next rotation, and its retirements count.
TEST_F(RotateKey, AStatementFromBeforeTheChainBecomesItsFirst) {
  ASSERT_TRUE(rotate("a", "b", {"a"}).has_value());
  const std::string first_text = keys_txt();
  const std::string first_signature = keys_sig();
  const std::string first = sha256_hex(first_text);
  // What such a tree holds: no statements folder, no list in the ledger.
  std::filesystem::remove_all(site_ + "/" + served_key_statement_dir());
  auto legacy = load_or_adopt_ledger(site_, g_now);
  ASSERT_TRUE(legacy.has_value());
  legacy->key_statements.clear();
  ASSERT_OK(save_ledger(site_, *legacy));
  EXPECT_EQ(read_file(site_ + "/launcher/linux/releases.json").value_or("").find("key_statements"),
            std::string::npos);
  const std::vector<std::string> legacy_sent = upload_paths();
  EXPECT_NE(std::ranges::find(legacy_sent, "launcher/linux/keys.txt"), legacy_sent.end());
  // Its retirement counts before anything is taken into the chain.
  const auto refused = publish("2", "a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(
      refused.error().message.find(") is retired by the key statement in " + site_ + " issued 1700000011"),
      std::string::npos)
      << refused.error().message;

  const auto next = rotate("b", "c", {"b"});
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(served(served_key_statement_path(first)), first_text);
  EXPECT_EQ(served(served_key_statement_signature_path(first)), first_signature);
  EXPECT_NE(keys_sig().find("\tprevious:" + first + "\n"), std::string::npos) << keys_sig();
  EXPECT_EQ(
      load_or_adopt_ledger(site_, g_now).value_or(ReleaseLedger{}).key_statements,
      (std::vector<LedgerKeyStatement>{{1'700'000'011, first}, {next->issued, sha256_hex(keys_txt())}}));
  const auto walked = follow({key("a")});
  ASSERT_TRUE(walked.has_value()) << walked.error().message;
  EXPECT_EQ(walked->accepted, 2U);
}

// A chain the tree cannot give whole would strand the players who need
// the missing part, and hides retirements from the signing check: the tool
// stops and names what to restore, and changes nothing.
TEST_F(RotateKey, ATreeWithABrokenChainPublishesNothing) {
  ASSERT_TRUE(rotate("a", "b", {"a"}).has_value());
  const std::string first = sha256_hex(keys_txt());
  ASSERT_TRUE(rotate("b", "c", {"b"}).has_value());
  const std::string newest = keys_txt();
  const std::string manifest = served("launcher/linux/manifest.json");
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string why;
  };
  const std::string first_path = site_ + "/" + served_key_statement_path(first);
  const Case cases[] = {
      {"the first statement gone", [&] { ASSERT_EQ(::unlink(first_path.c_str()), 0); },
       "key statement chain is broken: " + served_key_statement_path(first) + " is missing"},
      {"the first statement altered",
       [&] { ASSERT_OK(write_file(first_path, "lv-prelauncher key statement 1\n")); },
       "key statement chain is broken: " + served_key_statement_path(first) +
           " holds another statement (sha256 " + sha256_hex("lv-prelauncher key statement 1\n") + ")"},
  };
  const std::string first_text = served(served_key_statement_path(first));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const std::string expected = "the key statements in " + site_ + " cannot be read (" + c.why +
                                 "): restore " + site_ +
                                 "/launcher/linux/keys and keys.txt as lv-publish wrote them";
    const auto statement = rotate("c", "a");
    ASSERT_FALSE(statement.has_value());
    EXPECT_EQ(statement.error().message, expected);
    const auto release = publish("2", "c");
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(release.error().message, expected + ", so the signing key cannot be checked against them");
    EXPECT_EQ(keys_txt(), newest);
    EXPECT_EQ(served("launcher/linux/manifest.json"), manifest);
    ASSERT_OK(write_file(first_path, first_text));
  }
}

// `check` walks the chain through the CDN as a player built with the keys
// it is given: after A→B→C, with A it trusts C and the release verifies;
// with C alone it needs no statement; a statement missing there or an old
// copy of keys.txt is named, with what to do.
TEST_F(RotateKey, CheckFollowsTheChainAsAPlayerBuiltWithTheGivenKeys) {
  ASSERT_TRUE(rotate("a", "b", {"a"}).has_value());
  const std::string first = sha256_hex(keys_txt());
  const std::string first_text = keys_txt();
  const std::string first_signature = keys_sig();
  ASSERT_TRUE(rotate("b", "c", {"b"}).has_value());
  ASSERT_TRUE(publish("2", "c").has_value());
  const std::string base = "https://cdn.example.com";
  const std::string keys_url = base + "/launcher/linux/keys.txt";
  const std::string first_url = base + "/" + served_key_statement_path(first);
  const std::string signature_url = base + "/launcher/linux/manifest.json.minisig";
  // The CDN serves the tree as it is, but for the changes a case makes.
  const auto cdn = [&](const std::map<std::string, ServedFile>& changed) {
    return [&, changed](const std::string& url) -> Result<ServedFile> {
      if (const auto found = changed.find(url); found != changed.end()) return found->second;
      ServedFile f;
      const auto body = read_file(site_ + url.substr(base.size()));
      f.status = body ? 200 : 404;
      f.body = body.value_or("");
      f.size = f.body.size();
      f.sha256 = sha256_hex(f.body);
      return f;
    };
  };
  const auto file = [](std::string body, long status = 200) {
    ServedFile f;
    f.status = status;
    f.body = std::move(body);
    f.size = f.body.size();
    f.sha256 = sha256_hex(f.body);
    return f;
  };
  struct Case {
    const char* name;
    std::vector<const char*> keys;
    std::map<std::string, ServedFile> changed;
    bool ok;
    std::vector<std::string> lines;  // each a line of the report
    std::vector<std::string> purge;
  };
  const Case cases[] = {
      {"with the first key: both followed, the release verifies",
       {"a"},
       {},
       true,
       {"ok   " + first_url + ": key statement issued 1700000011, signed by key " + id("a"),
        "ok   " + keys_url + ": key statement issued 1700000012, signed by key " + id("b"),
        "ok   " + keys_url +
            ": a player built with the given keys follows 2 of 2 statements and trusts key " + id("c")},
       {}},
      {"with the newest key: no statement needed",
       {"c"},
       {},
       true,
       {"ok   " + keys_url +
        ": not followed by a player built with the given keys (key statement signed by "
        "another key: signed by key " +
        id("b") + ")"},
       {}},
      {"the first statement missing on the CDN: players on the first key stop there",
       {"a"},
       {{first_url, file("", 404)}},
       false,
       {"FAIL " + keys_url + ": players walking back from it stop: key statement chain is broken: " +
            served_key_statement_path(first) + " is missing; upload what lv-publish wrote there",
        "FAIL " + signature_url + ": manifest signed by another key: signed by key " + id("c") +
            ", expected " + id("a") + "; purge it"},
       {}},
      {"an old copy of keys.txt at the edge",
       {"a"},
       {{keys_url, file(first_text)}, {keys_url + ".minisig", file(first_signature)}},
       false,
       {"FAIL " + keys_url +
        ": not the ledger's newest statement (issued 1700000012): an old copy is cached; "
        "purge it and its signature"},
       {keys_url, keys_url + ".minisig"}},
      {"no keys.txt at the edge though the ledger has one",
       {"a"},
       {{keys_url, file("", 404)}},
       false,
       {"FAIL " + keys_url + ": HTTP 404: players on an earlier key cannot follow the rotation; upload it"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckRequest request;
    request.base_url = base;
    for (const char* k : c.keys) request.keys.push_back(key(k));
    request.ledger = load_or_adopt_ledger(site_, g_now).value_or(ReleaseLedger{});
    const CheckReport report = check_release(request, cdn(c.changed));
    EXPECT_EQ(report.ok, c.ok) << ::testing::PrintToString(report.lines);
    for (const std::string& line : c.lines) {
      EXPECT_NE(std::ranges::find(report.lines, line), report.lines.end())
          << line << "\nin " << ::testing::PrintToString(report.lines);
    }
    for (const std::string& url : c.purge) {
      EXPECT_NE(std::ranges::find(report.purge, url), report.purge.end())
          << ::testing::PrintToString(report.purge);
    }
  }
}

}  // namespace
}  // namespace lv::test
