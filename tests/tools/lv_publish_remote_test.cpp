// What lv-publish sends to a remote, in which order, and what its check of
// the CDN makes of each way a served file can be wrong.
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "formats/manifest_signature.hpp"
#include "ledger_file.hpp"
#include "patch_writer.hpp"
#include "publish.hpp"
#include "release_check.hpp"
#include "release_ledger.hpp"
#include "release_upload.hpp"
#include "rollout_steps.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/minisign_keys.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "upload_plan.hpp"

namespace lv::test {
namespace {

using Kind = UploadStep::Kind;

// Builds a ledger entry from two characters: the version is the launcher character, the launcher
// digest is 64 copies of it and the manifest digest 64 copies of the manifest character. A signed
// entry gets signed_at 1. For example, release('a', '1', true) has version "a", digest "aaa…a" and
// manifest digest "111…1", which L('a') and S('1') below turn into served paths.
LedgerEntry release(char launcher, char manifest, bool is_signed, bool removed = false) {
  LedgerEntry e;
  e.version = std::string(1, launcher);
  e.sha256 = std::string(64, launcher);
  e.manifest_sha256 = std::string(64, manifest);
  if (is_signed) e.signed_at = 1;
  e.removed = removed;
  return e;
}

// The served path of a digest-named launcher whose digest is 64 copies of `c`, the same digest
// release() gives.
std::string L(char c) {
  return "launcher/linux/sha256/" + std::string(64, c);
}
// The served path of a manifest's signature, named by the manifest digest release() gives for `c`.
std::string S(char c) {
  return "launcher/linux/manifest/" + std::string(64, c) + ".minisig";
}
// The served path of a patch from the launcher digest of `from` to that of `to`.
std::string P(char from, char to) {
  return "launcher/linux/patch/" + std::string(64, from) + "/" + std::string(64, to) + ".zst";
}
// Takes the entry by value and adds one source digest per character, in the order given.
// patched(release('c', '3', false), {'b', 'a'}) is why the plan below sends P('b', 'c') before
// P('a', 'c').
LedgerEntry patched(LedgerEntry e, std::vector<char> from) {
  for (const char c : from) e.patches_from.push_back(std::string(64, c));
  return e;
}

// The plan sends each kept release's digest-named files in ledger order, then the fixed names.
// manifest.json.minisig appears only when the entries are signed. The files of pruned releases are
// removed only after releases.json. A digest still named by a later entry is neither sent twice
// nor removed.
TEST(UploadPlan, DigestNamedFilesFirstRemovalsLast) {
  struct Case {
    const char* name;
    std::vector<LedgerEntry> releases;
    std::vector<UploadStep> plan;
  };
  // The case with a launcher pruned and then published again sends L('a') after L('b'), at the
  // position of its later entry. The patch case removes P('a', 'b') with the pruned release 'b',
  // while the live release's patches are sent.
  const Case cases[] = {
      {"one signed release",
       {release('a', '1', true)},
       {{Kind::SEND, L('a')},
        {Kind::SEND, S('1')},
        {Kind::SEND, "launcher/linux/lv-launcher"},
        {Kind::SEND, "launcher/linux/manifest.json"},
        {Kind::SEND, "launcher/linux/manifest.json.minisig"},
        {Kind::SEND, "launcher/linux/releases.json"}}},
      {"unsigned: no signatures",
       {release('a', '1', false)},
       {{Kind::SEND, L('a')},
        {Kind::SEND, "launcher/linux/lv-launcher"},
        {Kind::SEND, "launcher/linux/manifest.json"},
        {Kind::SEND, "launcher/linux/releases.json"}}},
      {"kept releases before the live one, pruned ones removed last",
       {release('a', '1', true, true), release('b', '2', true), release('c', '3', true)},
       {{Kind::SEND, L('b')},
        {Kind::SEND, S('2')},
        {Kind::SEND, L('c')},
        {Kind::SEND, S('3')},
        {Kind::SEND, "launcher/linux/lv-launcher"},
        {Kind::SEND, "launcher/linux/manifest.json"},
        {Kind::SEND, "launcher/linux/manifest.json.minisig"},
        {Kind::SEND, "launcher/linux/releases.json"},
        {Kind::REMOVE, L('a')},
        {Kind::REMOVE, S('1')}}},
      {"a launcher published again is sent once and never removed",
       {release('a', '1', false, true), release('b', '2', false), release('a', '3', false)},
       {{Kind::SEND, L('b')},
        {Kind::SEND, L('a')},
        {Kind::SEND, "launcher/linux/lv-launcher"},
        {Kind::SEND, "launcher/linux/manifest.json"},
        {Kind::SEND, "launcher/linux/releases.json"}}},
      {"patches go with their release, before the manifest, and are removed with it",
       {release('a', '1', false, true), patched(release('b', '2', false, true), {'a'}),
        patched(release('c', '3', false), {'b', 'a'})},
       {{Kind::SEND, L('c')},
        {Kind::SEND, P('b', 'c')},
        {Kind::SEND, P('a', 'c')},
        {Kind::SEND, "launcher/linux/lv-launcher"},
        {Kind::SEND, "launcher/linux/manifest.json"},
        {Kind::SEND, "launcher/linux/releases.json"},
        {Kind::REMOVE, L('a')},
        {Kind::REMOVE, L('b')},
        {Kind::REMOVE, P('a', 'b')}}},
      {"nothing published", {}, {}},
  };
  // Each case gets a fresh ledger with the entries appended in order, so the last entry is the
  // newest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseLedger ledger;
    for (const LedgerEntry& e : c.releases) ledger.append(e);
    EXPECT_EQ(upload_plan(ledger), c.plan);
  }
}

// A remote in memory that can be told to keep a cut copy of what it is sent.
class MemoryRemote final : public RemoteStore {
 public:
  // The remote's contents, by served path. Both send and remove change it, and a test may also
  // edit it directly to simulate a cut upload.
  std::map<std::string, std::string> files;
  // Each send and remove as "send PATH" or "remove PATH", in the order they were made. Reads and
  // size queries are not recorded here.
  std::vector<std::string> calls;
  std::string cut_on_send;  // this path keeps only its first half when sent
  Result<void> send(const std::string& local, const std::string& path) override {
    calls.push_back("send " + path);
    // A local file that cannot be read is stored as "?", so a later read-back finds a mismatch
    // instead of the send failing.
    std::string bytes = read_file(local).value_or("?");
    // Halving keeps the first half of the bytes. For example, "release two" (11 bytes) becomes
    // "relea" (5 bytes), which is the size and digest the cut-send error below reports.
    if (path == cut_on_send) bytes.resize(bytes.size() / 2);
    files[path] = bytes;
    return {};
  }
  std::vector<std::string> reads;  // each path read back, in order
  // Reports the size and sha256 of what is stored, or an empty optional for a path it does not
  // hold. Every read is logged in `reads`, whether or not the path exists.
  Result<std::optional<RemoteFile>> read(const std::string& path) override {
    reads.push_back(path);
    const auto it = files.find(path);
    if (it == files.end()) return std::optional<RemoteFile>();
    return std::optional<RemoteFile>(RemoteFile{it->second.size(), sha256_hex(it->second)});
  }
  bool sizes_unknown = false;  // lists files as a storage that keeps no sizes
  // Lets upload_tree compare lengths without reading. With sizes_unknown set, each present file
  // reports UNKNOWN_SIZE instead of its length, and a missing path still gives an empty optional.
  Result<std::optional<std::uint64_t>> size(const std::string& path) override {
    const auto it = files.find(path);
    if (it == files.end()) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(sizes_unknown ? UNKNOWN_SIZE : it->second.size());
  }
  // Removing a path the remote does not hold is not an error.
  Result<void> remove(const std::string& path) override {
    calls.push_back("remove " + path);
    files.erase(path);
    return {};
  }
};

// The tree is unsigned, so the first upload to an empty remote sends the digest-named launcher,
// then the three fixed names, and no signatures.
TEST(UploadTree, ChecksEveryFileAndStopsBeforeTheManifestOnAFault) {
  TempDir tmp("lv-publish");
  const std::string out = tmp / "site";
  ASSERT_OK(write_file(tmp / "v1", "release one"));
  ASSERT_OK(write_file(tmp / "v2", "release two"));
  PublishOptions first{"1", out, tmp / "v1", false, ""};
  ASSERT_TRUE(publish_launcher(first).has_value());

  MemoryRemote remote;
  std::vector<std::string> log;
  ASSERT_OK(upload_tree(out, remote, std::chrono::seconds{1}, log));
  const std::string l1 = "launcher/linux/sha256/" + sha256_hex("release one");
  EXPECT_EQ(remote.calls, (std::vector<std::string>{"send " + l1, "send launcher/linux/lv-launcher",
                                                    "send launcher/linux/manifest.json",
                                                    "send launcher/linux/releases.json"}));
  EXPECT_EQ(remote.files[l1], "release one");

  // Again: the digest-named file is there and right, so it is not sent; a
  // cut copy of it is sent again, with a word to purge it.
  remote.calls.clear();
  log.clear();
  // "release" is 7 of the 11 bytes, as a cut upload would leave. The next upload sends this file
  // again, as its first call, and its first log line asks for a purge.
  remote.files[l1] = "release";
  ASSERT_OK(upload_tree(out, remote, std::chrono::seconds{1}, log));
  EXPECT_EQ(remote.calls.front(), "send " + l1);
  EXPECT_NE(log.front().find("held other bytes before: purge it from the CDN"), std::string::npos)
      << log.front();
  // A third upload with nothing changed leaves the file alone, and its first log line says so.
  remote.calls.clear();
  log.clear();
  ASSERT_OK(upload_tree(out, remote, std::chrono::seconds{1}, log));
  EXPECT_EQ(log.front(), "present " + l1 + " (sha256 checked)");

  // A send the remote cuts: nothing after it goes, so the old manifest stays.
  PublishOptions second{"2", out, tmp / "v2", false, ""};
  ASSERT_TRUE(publish_launcher(second).has_value());
  const std::string l2 = "launcher/linux/sha256/" + sha256_hex("release two");
  // Release two's launcher is the first new file. The remote keeps only "relea", so the read-back
  // after the send fails the upload.
  remote.cut_on_send = l2;
  remote.calls.clear();
  auto failed = upload_tree(out, remote, std::chrono::seconds{1}, log);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, l2 + " on the remote does not hold what was sent (5 bytes, sha256 " +
                                        sha256_hex("relea") +
                                        "): nothing after it was uploaded; upload again");
  // The cut file was the last call, so neither the manifest nor releases.json was sent.
  EXPECT_EQ(remote.calls.back(), "send " + l2);
  // The remote manifest still names version "1", so players keep reading release one.
  EXPECT_NE(remote.files["launcher/linux/manifest.json"].find("\"1\""), std::string::npos);
}

// A patch's name holds both digests, so like a digest-named launcher it is
// sent only when the remote lacks it or holds other bytes (a cut upload).
TEST(UploadTree, SendsAPatchOnlyWhenMissingOrWrong) {
  TempDir tmp("lv-publish");
  const std::string out = tmp / "site";
  // The fixed seed gives the same 128 KiB (131072 bytes) of pseudo-random data on every run. v2
  // differs from v1 only in 5 bytes at offset 1000, so a patch between them is small and
  // publishing v2 writes one.
  std::mt19937 gen(7);
  std::string v1(std::size_t{128} << 10, '\0');
  for (char& c : v1) c = static_cast<char>(gen() & 0xff);
  std::string v2 = v1;
  v2.replace(1000, 5, "two!!");
  ASSERT_OK(write_file(tmp / "v1", v1));
  ASSERT_OK(write_file(tmp / "v2", v2));
  ASSERT_TRUE(publish_launcher(PublishOptions{"1", out, tmp / "v1", false, ""}).has_value());
  std::vector<PatchOutcome> patches;
  // `patches` collects one outcome per patch considered. An empty served_path means it was
  // skipped, and the assertion below prints why.
  ASSERT_TRUE(
      publish_launcher(PublishOptions{"2", out, tmp / "v2", false, ""}, nullptr, &patches).has_value());
  ASSERT_EQ(patches.size(), 1U);
  const std::string patch = patches.front().served_path;
  ASSERT_FALSE(patch.empty()) << patches.front().skipped_because;

  MemoryRemote remote;
  std::vector<std::string> log;
  ASSERT_OK(upload_tree(out, remote, std::chrono::seconds{1}, log));
  // The first upload sends the patch exactly once.
  EXPECT_EQ(std::ranges::count(remote.calls, "send " + patch), 1);
  // Returns the first log line that starts with `start`, or an empty string, which fails the
  // comparisons below with a readable value.
  const auto line_of = [&](const std::string& start) {
    const auto it = std::ranges::find_if(log, [&](const std::string& l) { return l.starts_with(start); });
    return it == log.end() ? std::string() : *it;
  };

  remote.calls.clear();
  log.clear();
  ASSERT_OK(upload_tree(out, remote, std::chrono::seconds{1}, log));
  EXPECT_EQ(std::ranges::count(remote.calls, "send " + patch), 0);
  EXPECT_EQ(line_of("present " + patch), "present " + patch + " (sha256 checked)");

  // Halving the remote copy simulates a cut upload. The next upload must send it again and warn
  // that the CDN may hold the old bytes.
  remote.files[patch].resize(remote.files[patch].size() / 2);
  remote.calls.clear();
  log.clear();
  ASSERT_OK(upload_tree(out, remote, std::chrono::seconds{1}, log));
  EXPECT_EQ(std::ranges::count(remote.calls, "send " + patch), 1);
  EXPECT_NE(line_of("sent " + patch).find("held other bytes before: purge it from the CDN"),
            std::string::npos)
      << line_of("sent " + patch);
}

// A fixed-name file whose remote copy holds the same bytes is left alone: a
// rollout step changes the manifest but not the fixed-name launcher, which
// sent again would get a new validator and restart every download of it.
// One of another length is sent without reading the old one first.
TEST(UploadTree, SendsAFixedNameFileOnlyWhenItsBytesChanged) {
  TempDir tmp("lv-publish");
  const std::string out = tmp / "site";
  ASSERT_OK(write_file(tmp / "v1", "release one"));
  // v2 is longer than v1, so the fixed-name launcher changes length when the rollout completes.
  ASSERT_OK(write_file(tmp / "v2", "release two, longer"));
  ASSERT_TRUE(publish_launcher(PublishOptions{"1", out, tmp / "v1", false, ""}).has_value());
  MemoryRemote remote;
  std::vector<std::string> log;
  ASSERT_OK(upload_tree(out, remote, std::chrono::seconds{1}, log));
  const std::string fixed = "launcher/linux/lv-launcher";
  const std::string manifest = "launcher/linux/manifest.json";
  // Strips the word before the first space, so sends and removes both appear as bare paths in call
  // order.
  const auto sent = [&] {
    std::vector<std::string> paths;
    for (const std::string& call : remote.calls) paths.push_back(call.substr(call.find(' ') + 1));
    return paths;
  };

  // One rollout step: what it publishes, the paths the following upload must send, and what the
  // remote's fixed-name launcher must hold afterwards.
  struct Step {
    const char* name;
    std::function<void()> publish;
    std::vector<std::string> sent;
    std::string fixed_holds;
  };
  const std::string l2 = "launcher/linux/sha256/" + sha256_hex("release two, longer");
  // Release 2 staged at 10 %. promote then raises the share to 50, and complete copies promote's
  // options but changes only the command.
  PublishOptions staged{"2", out, tmp / "v2", false, ""};
  staged.rollout_percent = 10;
  PublishOptions promote;
  promote.output_dir = out;
  promote.command = PublishCommand::PROMOTE;
  promote.rollout_percent = 50;
  PublishOptions complete = promote;
  complete.command = PublishCommand::COMPLETE;
  // The steps run in order, each on the tree the one before left. Only "complete" sends the fixed
  // name. Staging sends the new digest-named launcher before the manifest.
  const Step steps[] = {
      {"nothing changed", [] {}, {}, "release one"},
      {"a release staged",
       [&] { ASSERT_TRUE(publish_launcher(staged).has_value()); },
       {l2, manifest, "launcher/linux/releases.json"},
       "release one"},
      {"promoted",
       [&] { ASSERT_TRUE(run_rollout_step(promote).has_value()); },
       {manifest, "launcher/linux/releases.json"},
       "release one"},
      {"completed: the fixed name changes",
       [&] { ASSERT_TRUE(run_rollout_step(complete).has_value()); },
       {fixed, manifest, "launcher/linux/releases.json"},
       "release two, longer"},
  };
  // calls, reads and log are cleared before each upload, so each step's expectations see only its
  // own upload.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.publish();
    remote.calls.clear();
    remote.reads.clear();
    log.clear();
    ASSERT_OK(upload_tree(out, remote, std::chrono::seconds{1}, log));
    EXPECT_EQ(sent(), step.sent);
    EXPECT_EQ(remote.files[fixed], step.fixed_holds);
    // The "present … (sha256 checked)" line for the fixed name must appear once when the file was
    // left alone and never when it was sent.
    const bool fixed_sent = std::ranges::count(step.sent, fixed) > 0;
    EXPECT_EQ(std::ranges::count(log, "present " + fixed + " (sha256 checked)"), fixed_sent ? 0 : 1)
        << ::testing::PrintToString(log);
    // Read once: before, to compare a copy of the same length, or after, to
    // check what was sent.
    EXPECT_EQ(std::ranges::count(remote.reads, fixed), 1) << ::testing::PrintToString(remote.reads);
  }

  // The same length but other bytes (changed by hand on the origin): sent.
  remote.files[fixed] = "release two, LONGER";
  remote.calls.clear();
  ASSERT_OK(upload_tree(out, remote, std::chrono::seconds{1}, log));
  EXPECT_EQ(sent(), std::vector<std::string>{fixed});
  EXPECT_EQ(remote.files[fixed], "release two, longer");

  // A storage that lists no sizes: each file is judged by its read-back.
  remote.sizes_unknown = true;
  remote.files[manifest] += " ";
  remote.calls.clear();
  ASSERT_OK(upload_tree(out, remote, std::chrono::seconds{1}, log));
  EXPECT_EQ(sent(), std::vector<std::string>{manifest});
}

// A directory with no ledger is refused before any call to the remote.
TEST(UploadTree, RefusesATreeWithoutALedger) {
  TempDir tmp("lv-publish");
  ASSERT_OK(make_directory(tmp / "site"));
  MemoryRemote remote;
  std::vector<std::string> log;
  auto refused = upload_tree(tmp / "site", remote, std::chrono::seconds{1}, log);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("has no release ledger"), std::string::npos);
  EXPECT_TRUE(remote.calls.empty());
}

// The CDN as a table of URL -> served file, and what check makes of it.
class CheckRelease : public ::testing::Test {
 protected:
  // One key pair serves every test in the suite. The TempDir lives on the heap from SetUpTestSuite
  // until TearDownTestSuite deletes it and clears the pointer.
  static void SetUpTestSuite() {
    keys_ = new TempDir("lv-publish-keys");
    ASSERT_OK(make_minisign_key_pair(LV_MINISIGN, *keys_ / "k.pub", *keys_ / "k.key"));
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static TempDir* keys_;
};
TempDir* CheckRelease::keys_ = nullptr;

// A served file whose size and sha256 match its body. Every copy carries the validator "\"v1\""
// that the expected report lines quote. served("", 404) is how a file missing from the CDN is
// represented.
ServedFile served(std::string body, long status = 200) {
  ServedFile f;
  f.status = status;
  f.size = body.size();
  f.sha256 = sha256_hex(body);
  f.body = std::move(body);
  f.validator = "\"v1\"";
  return f;
}

TEST_F(CheckRelease, NamesEachWayAServedFileCanBeWrong) {
  TempDir tmp("lv-publish");
  const std::string out = tmp / "site";
  ASSERT_OK(write_file(tmp / "v1", "release one"));
  ASSERT_OK(write_file(tmp / "v2", "release two!"));
  PublishOptions o{"1", out, tmp / "v1", false, *keys_ / "k.key"};
  // A fixed signing clock keeps the signed manifest the same on every run.
  o.clock = [] { return std::int64_t{1'700'000'000}; };
  ASSERT_TRUE(publish_launcher(o).has_value());
  const std::string served_dir = out + "/launcher/linux";
  const std::string manifest = read_file(served_dir + "/manifest.json").value_or("");
  const std::string signature = read_file(served_dir + "/manifest.json.minisig").value_or("");
  const auto key = parse_minisign_public_key(read_file(*keys_ / "k.pub").value_or(""));
  ASSERT_TRUE(key.has_value());
  const std::string base = "https://cdn.example.com";
  const std::string m_url = base + "/launcher/linux/manifest.json";
  const std::string s_url = base + "/launcher/linux/manifest.json.minisig";
  // The URL of the signature named by the manifest's own digest, next to the fixed-name one at
  // s_url.
  const std::string ds_url = base + "/launcher/linux/manifest/" + sha256_hex(manifest) + ".minisig";
  const std::string l_url = base + "/launcher/linux/lv-launcher";
  const std::string dl_url = base + "/launcher/linux/sha256/" + sha256_hex("release one");
  // A CDN serving every file correctly: the manifest, both signatures and both launcher names.
  // Each case below changes one entry of a fresh copy.
  const auto whole = [&] {
    return std::map<std::string, ServedFile>{{m_url, served(manifest)},
                                             {s_url, served(signature)},
                                             {ds_url, served(signature)},
                                             {l_url, served("release one")},
                                             {dl_url, served("release one")}};
  };

  // `line` must appear somewhere among the report's lines. `purge`, when not empty, must be among
  // the URLs the report asks to purge. An empty `purge` leaves the purge list unchecked.
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, ServedFile>&)> change;
    bool with_key;
    bool ok;
    std::string line;   // a line of the report
    std::string purge;  // a URL to purge; empty: none
  };
  // A real signature by the same key over other content, with the trusted comment "timestamp:5".
  // Fetched at the fixed name, it fails only because it does not sign this manifest.
  const std::string other_sig = [&] {
    const std::string f = tmp / "other.json";
    EXPECT_OK(write_file(f, "{\"version\":\"0\"}\n"));
    auto run =
        run_process(command({LV_MINISIGN, "-S", "-s", *keys_ / "k.key", "-m", f, "-t", "timestamp:5"}));
    EXPECT_TRUE(run.has_value() && run->exit.exit_code == 0);
    return read_file(f + ".minisig").value_or("");
  }();
  // "11 bytes" is the length of "release one", and "7 of 11" compares "release" with it. Without a
  // key, the fixed signature is reported as present but not verified.
  const Case cases[] = {
      {"whole", [](auto&) {}, true, true, "ok   " + dl_url + ": 11 bytes, sha256 matches (validator \"v1\")",
       ""},
      {"whole, no key", [](auto&) {}, false, true,
       "ok   " + s_url + ": present (not verified: give --public-key)", ""},
      {"a cut upload at the digest URL", [&](auto& m) { m[dl_url] = served("release"); }, true, false,
       "FAIL " + dl_url + ": short body: 7 of 11 bytes (validator \"v1\"); upload it again, then purge it",
       dl_url},
      {"another release at the fixed name", [&](auto& m) { m[l_url] = served("release two"); }, true, false,
       "FAIL " + l_url + ": wrong bytes: sha256 " + sha256_hex("release two") + ", the manifest says " +
           sha256_hex("release one") + " (validator \"v1\"); upload it again, then purge it",
       l_url},
      {"the digest-named launcher missing", [&](auto& m) { m[dl_url] = served("", 404); }, true, false,
       "FAIL " + dl_url + ": HTTP 404 (players fall back to the fixed name); upload it, then purge it",
       dl_url},
      {"a stale fixed signature", [&](auto& m) { m[s_url] = served(other_sig); }, true, false,
       "FAIL " + s_url + ": manifest signature is not valid: signature does not match the manifest; purge it",
       s_url},
      {"a stale fixed signature, no key", [&](auto& m) { m[s_url] = served(other_sig); }, false, false,
       "FAIL " + s_url + ": not the manifest's own signature (a stale edge copy?); purge it", s_url},
      {"the manifest's own signature missing", [&](auto& m) { m[ds_url] = served("", 404); }, true, false,
       "FAIL " + ds_url + ": HTTP 404: upload the manifest's signature before the manifest", ""},
      {"no manifest", [&](auto& m) { m[m_url] = served("", 404); }, true, false,
       "FAIL " + m_url + ": HTTP 404", ""},
  };
  // Each case fetches from its own changed copy of the CDN. Any URL not in the table is answered
  // with 404.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cdn = whole();
    c.change(cdn);
    CheckRequest request;
    request.base_url = base;
    if (c.with_key) request.keys = {*key};
    const CheckReport report = check_release(request, [&](const std::string& url) -> Result<ServedFile> {
      const auto it = cdn.find(url);
      return it == cdn.end() ? served("", 404) : it->second;
    });
    EXPECT_EQ(report.ok, c.ok);
    EXPECT_NE(std::find(report.lines.begin(), report.lines.end(), c.line), report.lines.end())
        << ::testing::PrintToString(report.lines);
    if (!c.purge.empty()) {
      EXPECT_NE(std::find(report.purge.begin(), report.purge.end(), c.purge), report.purge.end())
          << ::testing::PrintToString(report.purge);
    }
  }

  // With the ledger: an edge still serving the previous manifest is stale.
  o.version = "2";
  o.launcher_file = tmp / "v2";
  o.clock = [] { return std::int64_t{1'700'000'100}; };
  ASSERT_TRUE(publish_launcher(o).has_value());
  CheckRequest request;
  request.base_url = base;
  request.keys = {*key};
  // With a ledger, the check knows the newest version. An unreadable ledger falls back to an empty
  // one, and the expectations below then fail.
  request.ledger = load_or_adopt_ledger(out, 0).value_or(ReleaseLedger{});
  auto cdn = whole();
  const CheckReport report = check_release(request, [&](const std::string& url) -> Result<ServedFile> {
    const auto it = cdn.find(url);
    return it == cdn.end() ? served("", 404) : it->second;
  });
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(
      report.lines.front(),
      "FAIL " + m_url + ": the edge serves version 1, the ledger's newest is 2 (validator \"v1\"); purge it");

  // The new manifest with release 1 still cached at the fixed name: the
  // upload was right, only the cache is old, so the word is to purge.
  const std::string manifest2 = read_file(served_dir + "/manifest.json").value_or("");
  const std::string signature2 = read_file(served_dir + "/manifest.json.minisig").value_or("");
  // Everything served is version 2's except the fixed-name launcher, which still holds release
  // one. The report must therefore blame the cache rather than the upload.
  cdn = {{m_url, served(manifest2)},
         {s_url, served(signature2)},
         {base + "/launcher/linux/manifest/" + sha256_hex(manifest2) + ".minisig", served(signature2)},
         {l_url, served("release one")},
         {base + "/launcher/linux/sha256/" + sha256_hex("release two!"), served("release two!")}};
  const CheckReport stale = check_release(request, [&](const std::string& url) -> Result<ServedFile> {
    const auto it = cdn.find(url);
    return it == cdn.end() ? served("", 404) : it->second;
  });
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.lines.back(), "FAIL " + l_url + ": the launcher of 1 (sha256 " + sha256_hex("release one") +
                                    "), the manifest says " + sha256_hex("release two!") +
                                    " (validator \"v1\"): an old copy is cached; purge it");
  // Only the fixed-name launcher is listed for purging.
  EXPECT_EQ(stale.purge, std::vector<std::string>{l_url});
}

// A request that could not be made names its cause: a private CA not given
// with --ca-file reads as a certificate problem, not as a bare "error
// sending request".
TEST(CheckReleaseFetch, NamesWhyARequestFailed) {
  // No keys and no ledger. Every fetch fails with a transport error that carries a nested
  // certificate cause.
  CheckRequest request;
  request.base_url = "https://cdn.example.com";
  const std::string url = request.base_url + "/launcher/linux/manifest.json";
  const CheckReport report = check_release(request, [&](const std::string& u) -> Result<ServedFile> {
    return std::unexpected(fail(FailureKind::TRANSPORT, "error sending request for url (" + u + ")",
                                fail("SSL certificate problem: unable to get local issuer certificate")));
  });
  EXPECT_FALSE(report.ok);
  // The report has exactly one line, the manifest's failure. It joins the message and its cause
  // with ": ", and nothing else is fetched after it.
  EXPECT_EQ(report.lines, std::vector<std::string>{"FAIL " + url + ": error sending request for url (" + url +
                                                   "): SSL certificate problem: unable to get local issuer "
                                                   "certificate"});
}

}  // namespace
}  // namespace lv::test
