// lv-publish's staged rollout: the arguments of each step, which step the
// ledger allows and what it plans, and the tree a whole rollout leaves
// behind step by step (manifests players read, signatures that verify and
// move forward, the fixed-name launcher, patches, the ledger, pruning and
// the upload's order).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "formats/file_digest.hpp"
#include "formats/launcher_manifest.hpp"
#include "formats/manifest_signature.hpp"
#include "formats/server_layout.hpp"
#include "ledger_file.hpp"
#include "publish.hpp"
#include "release_check.hpp"
#include "rollout_steps.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_dir.hpp"
#include "upload_plan.hpp"

namespace lv::test {
namespace {

// Every signing clock in this file returns NOW. Ordering between steps comes from the explicit
// --timestamp that options() sets.
constexpr std::int64_t NOW = 1'750'000'000;
std::int64_t fixed_clock() {
  return NOW;
}

// A share is taken with or without "%", as "--rollout=N" or as a separate value. promote takes its
// share as a positional argument, and the other steps take none.
TEST(RolloutArgs, EachStepTakesTheReleaseOptionsAndItsOwn) {
  struct Case {
    std::vector<std::string> args;
    PublishCommand command;
    std::optional<unsigned> percent;
  };
  const Case cases[] = {
      {{"--version", "2", "--output", "o", "--rollout", "10", "f"}, PublishCommand::RELEASE, 10},
      {{"--rollout=0%", "--version", "2", "--output", "o", "f"}, PublishCommand::RELEASE, 0},
      {{"promote", "50", "--output", "o"}, PublishCommand::PROMOTE, 50},
      {{"promote", "--output=o", "100%", "--minisign-key", "k"}, PublishCommand::PROMOTE, 100},
      {{"halt", "--output", "o", "--minisign-key", "k", "--timestamp", "5"},
       PublishCommand::HALT,
       std::nullopt},
      {{"complete", "--output", "o", "--live", "https://cdn.example"},
       PublishCommand::COMPLETE,
       std::nullopt},
      {{"rollback", "--output", "o", "--keep-releases", "2"}, PublishCommand::ROLLBACK, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto parsed = parse_publish_args(c.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->command, c.command);
    EXPECT_EQ(parsed->rollout_percent, c.percent);
    EXPECT_EQ(parsed->output_dir, "o");
  }
  // Each refusal is matched by its exact message.
  struct Refused {
    std::vector<std::string> args;
    std::string message;
  };
  const Refused refused[] = {
      {{"--version", "2", "--output", "o", "--rollout", "101", "f"},
       "--rollout takes a share from 0 to 100, got '101'"},
      {{"--version", "2", "--output", "o", "--rollout", "-1", "f"},
       "--rollout takes a share from 0 to 100, got '-1'"},
      {{"--version", "2", "--output", "o", "--rollout", "1", "--rollout", "2", "f"},
       "option --rollout given twice"},
      {{"promote", "--output", "o"}, "promote takes one share, such as 50"},
      {{"promote", "5", "6", "--output", "o"}, "promote takes one share, such as 50"},
      {{"promote", "half", "--output", "o"}, "promote takes a share from 0 to 100, got 'half'"},
      {{"halt", "50", "--output", "o"}, "unexpected argument 50"},
      {{"halt"}, "missing --output"},
      {{"complete", "--version", "3", "--output", "o"}, "--version is for a new release, not a rollout step"},
      {{"rollback", "--rollout", "5", "--output", "o"}, "--rollout is for a new release"},
      {{"halt", "--output", "o", "--timestamp", "5"}, "--timestamp needs --minisign-key"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto parsed = parse_publish_args(c.args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

// An entry with a launcher digest of 64 `digit` characters and size 10, optionally carrying a
// staged release.
LedgerEntry entry(const std::string& version, char digit,
                  std::optional<StagedRelease> staged = std::nullopt) {
  LedgerEntry e;
  e.version = version;
  e.sha256 = std::string(64, digit);
  e.size = 10;
  e.staged = std::move(staged);
  return e;
}

// Release "2", with a digest of 64 'b's and size 20, staged at `percent` %.
StagedRelease staged(unsigned percent) {
  return StagedRelease{"2", std::string(64, 'b'), 20, percent};
}

// Appends in the order given, so the last entry is the ledger's newest step.
ReleaseLedger ledger_of(std::vector<LedgerEntry> entries) {
  ReleaseLedger ledger;
  for (LedgerEntry& e : entries) ledger.append(std::move(e));
  return ledger;
}

// at10 is release 1 live with 2 staged at 10 %, and halted adds a step that sets that share to 0.
// In after_rollback, the last entry marks 2's digest as rolled back. In previous_pruned, release 1
// has been pruned.
TEST(RolloutSteps, TheLedgerDecidesWhatEachStepMayDo) {
  const ReleaseLedger plain = ledger_of({entry("1", 'a'), entry("2", 'b')});
  const ReleaseLedger at10 = ledger_of({entry("1", 'a'), entry("1", 'a', staged(10))});
  const ReleaseLedger halted =
      ledger_of({entry("1", 'a'), entry("1", 'a', staged(10)), entry("1", 'a', staged(0))});
  const ReleaseLedger halted_on_three =
      ledger_of({entry("1", 'a'), entry("3", 'c'), entry("3", 'c', staged(10)), entry("3", 'c', staged(0))});
  LedgerEntry rolled = entry("1", 'a');
  rolled.rolled_back = std::string(64, 'b');
  const ReleaseLedger after_rollback = ledger_of({entry("1", 'a'), entry("2", 'b'), rolled});
  LedgerEntry pruned = entry("1", 'a');
  pruned.removed = true;
  const ReleaseLedger previous_pruned = ledger_of({pruned, entry("2", 'b')});

  struct Case {
    const char* name;
    const ReleaseLedger* ledger;
    PublishCommand command;
    std::optional<unsigned> percent;
    // The plan's manifest, or the refusal's first words.
    std::optional<LauncherManifest> manifest;
    std::string refusal;
    bool unchanged = false;
  };
  // The manifest of release 1 with nothing staged. one_with(p) is the same manifest with release 2
  // staged at p %.
  const LauncherManifest one{"1", std::string(64, 'a'), 10};
  const auto one_with = [&](unsigned p) {
    return LauncherManifest{"1", std::string(64, 'a'), 10, staged(p)};
  };
  // Promote or halt to the share already published yields a plan marked unchanged. Rollback with a
  // halted staged release on top of 3 goes back to 1.
  const Case cases[] = {
      {"promote raises", &at10, PublishCommand::PROMOTE, 50, one_with(50), ""},
      {"promote to everyone", &at10, PublishCommand::PROMOTE, 100, one_with(100), ""},
      {"promote never lowers", &at10, PublishCommand::PROMOTE, 5, std::nullopt,
       "promote only raises the share of 2 (it is 10 % now)"},
      {"promote to the same share publishes nothing", &at10, PublishCommand::PROMOTE, 10, one_with(10), "",
       true},
      {"promote after a halt", &halted, PublishCommand::PROMOTE, 10, one_with(10), ""},
      {"promote without a staged release", &plain, PublishCommand::PROMOTE, 10, std::nullopt,
       "no release is staged"},
      {"halt", &at10, PublishCommand::HALT, std::nullopt, one_with(0), ""},
      {"halt again", &halted, PublishCommand::HALT, std::nullopt, one_with(0), "", true},
      {"halt without a staged release", &plain, PublishCommand::HALT, std::nullopt, std::nullopt,
       "no release is staged: nothing to halt"},
      {"complete", &at10, PublishCommand::COMPLETE, std::nullopt,
       LauncherManifest{"2", std::string(64, 'b'), 20}, ""},
      {"complete a halted release", &halted, PublishCommand::COMPLETE, std::nullopt,
       LauncherManifest{"2", std::string(64, 'b'), 20}, ""},
      {"rollback", &plain, PublishCommand::ROLLBACK, std::nullopt, one, ""},
      {"rollback with one release alone", &halted, PublishCommand::ROLLBACK, std::nullopt, std::nullopt,
       "no earlier release to roll back to"},
      {"rollback drops a halted staged release", &halted_on_three, PublishCommand::ROLLBACK, std::nullopt,
       one, ""},
      {"rollback while a share is staged", &at10, PublishCommand::ROLLBACK, std::nullopt, std::nullopt,
       "2 is staged at 10 %: halt it first"},
      {"a second rollback never brings the bad release back", &after_rollback, PublishCommand::ROLLBACK,
       std::nullopt, std::nullopt, "no earlier release to roll back to"},
      {"rollback to a pruned release", &previous_pruned, PublishCommand::ROLLBACK, std::nullopt, std::nullopt,
       "the release before 2 (1) was pruned"},
  };
  // Refusals are matched by their first words. A plan's ledger entry must carry the same launcher
  // digest and staged release as its manifest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_rollout_step(*c.ledger, c.command, c.percent);
    if (!c.manifest) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_TRUE(plan.error().message.starts_with(c.refusal)) << plan.error().message;
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_EQ(plan->manifest, *c.manifest);
    EXPECT_EQ(plan->unchanged, c.unchanged);
    EXPECT_EQ(plan->entry.sha256, c.manifest->sha256);
    EXPECT_EQ(plan->entry.staged, c.manifest->staged);
  }
  // A rollback's entry records the digest of the release it replaced, and the plan names that
  // release's version.
  const auto back = plan_rollout_step(plain, PublishCommand::ROLLBACK, std::nullopt);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->entry.rolled_back, std::string(64, 'b'));
  EXPECT_EQ(back->replaced_version, "2");
}

// A whole rollout through the tree, signed: every manifest is one players
// read, verifies under the studio's key and is signed later than the one
// before, and each step's manifest bytes are its own.
class RolloutTree : public ::testing::Test {
 protected:
  // Each test gets its own key pair and three 64 KiB (65536-byte) launchers of 'x'. They differ
  // only in 20 bytes at offset 100, and sha_[i] holds version i+1's digest.
  void SetUp() override {
    ASSERT_FALSE(std::string(LV_MINISIGN).empty()) << "the minisign tool was not found when configuring";
    ASSERT_OK(make_minisign_key_pair(LV_MINISIGN, tmp_ / "k.pub", tmp_ / "k.key"));
    key_ = parse_minisign_public_key(read_file(tmp_ / "k.pub").value_or("")).value();
    for (const char* v : {"1", "2", "3"}) {
      // Related bytes, so patches between them are worth writing.
      std::string bytes(64 * 1024, 'x');
      bytes.replace(100, 20, std::string("launcher version ") + v + "..");
      ASSERT_OK(write_file(tmp_ / v, bytes));
      sha_.push_back(sha256_hex(bytes));
    }
  }

  // Each call increments step_, so the timestamps run NOW+1, NOW+2 and so on. Every step is signed
  // later than the previous one, while the clock stays at NOW.
  PublishOptions options(PublishCommand command, std::optional<unsigned> percent = std::nullopt) {
    PublishOptions o;
    o.output_dir = site_;
    o.minisign_key = tmp_ / "k.key";
    o.clock = fixed_clock;
    o.timestamp = static_cast<std::uint64_t>(NOW) + ++step_;
    o.command = command;
    o.rollout_percent = percent;
    return o;
  }

  void release(const char* version, std::optional<unsigned> percent = std::nullopt) {
    PublishOptions o = options(PublishCommand::RELEASE, percent);
    o.version = version;
    o.launcher_file = tmp_ / version;
    const auto published = publish_launcher(o);
    ASSERT_TRUE(published.has_value()) << published.error().message;
  }

  void step(PublishCommand command, std::optional<unsigned> percent = std::nullopt) {
    const auto done = run_rollout_step(options(command, percent));
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // The live manifest as players read it, after checking its signature.
  LauncherManifest live() {
    // Checks every property a player would rely on before decoding. A manifest that fails to
    // decode returns a default manifest, so the caller's comparison fails instead of crashing.
    const std::string text = read_file(site_ + "/launcher/linux/manifest.json").value_or("");
    const std::string signature = read_file(site_ + "/launcher/linux/manifest.json.minisig").value_or("");
    const auto order = verify_manifest_signature(text, signature, key_);
    EXPECT_TRUE(order.has_value()) << (order ? "" : order.error().message);
    if (order) {
      EXPECT_GT(order->signed_at, last_signed_) << "every step is signed later than the one before";
      last_signed_ = order->signed_at;
    }
    // A manifest whose bytes were seen before fails the test, so every step must publish bytes of
    // its own.
    EXPECT_TRUE(manifests_.insert(text).second) << "a manifest's bytes repeat: " << text;
    const auto digest_signature =
        read_file(site_ + "/" + served_manifest_signature_path(sha256_hex(text))).value_or("");
    // The signature named by the manifest's digest must be the same file as the fixed-name
    // signature.
    EXPECT_EQ(digest_signature, signature);
    const auto decoded = decode_launcher_manifest(text);
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or(LauncherManifest{});
  }

  // The digest of the fixed-name launcher. A missing file gives the digest of an empty string,
  // which matches none of sha_.
  std::string fixed_launcher() {
    return sha256_hex(read_file(site_ + "/launcher/linux/lv-launcher").value_or(""));
  }
  bool has(const std::string& path) { return path_exists(site_ + "/" + path); }

  // tmp_ is declared before site_, so it is already built when site_'s initializer uses it.
  TempDir tmp_{"lv-rollout"};
  std::string site_ = tmp_ / "site";
  MinisignPublicKey key_;
  std::vector<std::string> sha_;
  int step_ = 0;
  std::uint64_t last_signed_ = 0;
  std::set<std::string> manifests_;
};

TEST_F(RolloutTree, StageRaiseHaltRaiseCompleteAndRollBack) {
  release("1");
  EXPECT_EQ(live(), (LauncherManifest{"1", sha_[0], 65536}));

  release("2", 10);
  const StagedRelease two{"2", sha_[1], 65536, 10};
  EXPECT_EQ(live(), (LauncherManifest{"1", sha_[0], 65536, two}));
  EXPECT_EQ(fixed_launcher(), sha_[0]) << "the fixed name stays the release everyone gets";
  EXPECT_TRUE(has(served_digest_launcher_path(sha_[1])));
  EXPECT_TRUE(has(served_patch_path(sha_[0], sha_[1]))) << "a patch to the staged release";

  step(PublishCommand::PROMOTE, 50);
  // live() also checks the signature, the signing order and that the bytes are new.
  EXPECT_EQ(live().staged->percent, 50U);
  step(PublishCommand::HALT);
  EXPECT_EQ(live().staged->percent, 0U);
  // The same 50 % share published again after the halt must still have new manifest bytes.
  step(PublishCommand::PROMOTE, 50);
  EXPECT_EQ(live().staged->percent, 50U) << "the share published before, with bytes of its own";

  step(PublishCommand::COMPLETE);
  EXPECT_EQ(live(), (LauncherManifest{"2", sha_[1], 65536}));
  EXPECT_EQ(fixed_launcher(), sha_[1]);

  step(PublishCommand::ROLLBACK);
  EXPECT_EQ(live(), (LauncherManifest{"1", sha_[0], 65536}));
  EXPECT_EQ(fixed_launcher(), sha_[0]);
  // Rolling back writes a patch from 2 to 1 for the players already on 2.
  EXPECT_TRUE(has(served_patch_path(sha_[1], sha_[0]))) << "a patch back for the players who took 2";

  // There is one ledger entry per step. The first release's step name is empty.
  const auto ledger = load_or_adopt_ledger(site_, NOW);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message;
  std::vector<std::string> steps;
  for (const LedgerEntry& e : ledger->releases) steps.emplace_back(rollout_step_name(e.step));
  EXPECT_EQ(steps,
            (std::vector<std::string>{"", "rollout", "promote", "halt", "promote", "complete", "rollback"}));
  EXPECT_EQ(ledger->releases.back().rolled_back, sha_[1]);
  // Encoding the ledger and decoding it again must give the same ledger.
  EXPECT_EQ(decode_ledger(encode_ledger(*ledger)), *ledger) << "the ledger reads back what it wrote";

  // Release 2 is now marked rolled back, so there is no earlier release left to roll back to.
  const auto again = run_rollout_step(options(PublishCommand::ROLLBACK));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message.starts_with("no earlier release to roll back to"))
      << again.error().message;
}

// A step refused by its own rules says so even when its signing time would
// be refused too (run within the second of the last signature, or with the
// same --timestamp again): the studio reads the message that matters, and a
// step already published passes, as a pipeline run again expects.
TEST_F(RolloutTree, AStepsOwnRulesComeBeforeTheSigningTime) {
  release("1");
  release("2", 10);
  const std::string manifest = read_file(site_ + "/launcher/linux/manifest.json").value_or("?");
  // After two releases step_ is 2, so this is the timestamp of the last signature. Each case
  // reuses it, overriding the larger timestamp options() just set.
  const auto last_signed = static_cast<std::uint64_t>(NOW + step_);
  struct Case {
    const char* name;
    PublishCommand command;
    std::optional<unsigned> percent;
    std::string refusal;  // the refusal's first words; empty: nothing published, status 0
  };
  // Rule refusals come first. Promoting to the share already published passes as unchanged. Only a
  // step that would publish is refused for its signing time.
  const Case cases[] = {
      {"a lower share", PublishCommand::PROMOTE, 5, "promote only raises the share of 2 (it is 10 % now)"},
      {"a rollback while staged", PublishCommand::ROLLBACK, std::nullopt,
       "2 is staged at 10 %: halt it first"},
      {"the share published", PublishCommand::PROMOTE, 10, ""},
      {"a step that publishes", PublishCommand::PROMOTE, 50, "the signing time "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishOptions o = options(c.command, c.percent);
    o.timestamp = last_signed;
    const auto done = run_rollout_step(o);
    if (c.refusal.empty()) {
      ASSERT_TRUE(done.has_value()) << done.error().message;
      EXPECT_TRUE(done->unchanged);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_TRUE(done.error().message.starts_with(c.refusal)) << done.error().message;
    }
    // The live manifest is untouched by every case, refused or not.
    EXPECT_EQ(read_file(site_ + "/launcher/linux/manifest.json").value_or(""), manifest);
  }
}

// Pruning keeps both launchers the live manifest names, however few
// releases it is told to keep; the upload sends the staged launcher before
// the manifest; the check fetches it.
TEST_F(RolloutTree, TheStagedLauncherIsKeptSentAndChecked) {
  // Keeps a single release with no minimum age, so pruning is as eager as it can be.
  const auto keep_one = [&](PublishOptions o) {
    o.keep_releases = 1;
    o.keep_for = std::chrono::seconds{0};
    return o;
  };
  for (const char* v : {"1", "2"}) {
    PublishOptions o = keep_one(options(PublishCommand::RELEASE));
    o.version = v;
    o.launcher_file = tmp_ / v;
    ASSERT_TRUE(publish_launcher(o).has_value());
  }
  // After releases 1 and 2, release 1's digest-named launcher has been pruned.
  EXPECT_FALSE(has(served_digest_launcher_path(sha_[0])));
  PublishOptions o = keep_one(options(PublishCommand::RELEASE, 20));
  o.version = "3";
  o.launcher_file = tmp_ / "3";
  ASSERT_TRUE(publish_launcher(o).has_value());
  ASSERT_TRUE(run_rollout_step(keep_one(options(PublishCommand::PROMOTE, 40))).has_value());
  // With 3 staged at 40 %, both launchers the live manifest names survive pruning: 2 for everyone
  // and 3 for the staged share.
  EXPECT_TRUE(has(served_digest_launcher_path(sha_[1])));
  EXPECT_TRUE(has(served_digest_launcher_path(sha_[2])));

  const auto ledger = load_or_adopt_ledger(site_, NOW);
  ASSERT_TRUE(ledger.has_value());
  std::vector<std::string> sent;
  for (const UploadStep& s : upload_plan(*ledger)) {
    if (s.kind == UploadStep::Kind::SEND) sent.push_back(s.path);
  }
  // The index of a path among the sent files. A path that is never sent gets sent.size() and fails
  // the comparisons below.
  const auto at = [&](const std::string& path) { return std::ranges::find(sent, path) - sent.begin(); };
  EXPECT_LT(at(served_digest_launcher_path(sha_[2])), at("launcher/linux/manifest.json"));
  EXPECT_LT(at(served_digest_launcher_path(sha_[1])), at("launcher/linux/manifest.json"));

  // The CDN as the tree has it, but for the staged launcher.
  const std::string base = "https://cdn.example";
  // The fetch serves the tree's own files, mapping each URL to a path under site_ by stripping the
  // base. A missing file, or the staged launcher when staged_there is false, is answered with 404.
  CheckRequest request{base, {key_}, *ledger};
  const std::string staged_url = base + "/" + served_digest_launcher_path(sha_[2]);
  for (const bool staged_there : {true, false}) {
    SCOPED_TRACE(staged_there);
    const CheckReport report = check_release(request, [&](const std::string& url) -> Result<ServedFile> {
      const std::string path = site_ + url.substr(base.size());
      const Result<std::string> bytes = read_file(path);
      if (!bytes || (url == staged_url && !staged_there)) return ServedFile{url, 404, 0, "", "", ""};
      return ServedFile{url, 200, bytes->size(), sha256_hex(*bytes), *bytes, "\"v\""};
    });
    // The report passes only when the staged launcher is served. 65536 is the size of every
    // launcher written in SetUp.
    EXPECT_EQ(report.ok, staged_there) << ::testing::PrintToString(report.lines);
    const std::string want =
        staged_there ? "ok   " + staged_url + ": 65536 bytes, sha256 matches (validator \"v\")"
                     : "FAIL " + staged_url + ": HTTP 404: the manifest names a file players cannot get";
    EXPECT_NE(std::ranges::find(report.lines, want), report.lines.end())
        << ::testing::PrintToString(report.lines);
  }
}

}  // namespace
}  // namespace lv::test
