// The update sequence with a signing key, against an HTTPS server of our
// own: which requests go out, the exact failure shown, what starts, and the
// signing-time record left behind. Keys and signatures come from the real
// minisign tool.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/key_statement.hpp"
#include "formats/manifest_signature.hpp"
#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"
#include "install/signature_time.hpp"
#include "install/trusted_keys.hpp"
#include "support/files.hpp"
#include "support/minisign_keys.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/update_run_fixture.hpp"

namespace lv::test {
namespace {

// Short aliases keep each expected request list on one line; these lists name only the fixed paths
// and are passed through f.with_digest_requests before they are compared with what the server saw.
constexpr std::string_view M = MANIFEST_PATH;
constexpr std::string_view D = LAUNCHER_DOWNLOAD_PATH;
constexpr std::string_view S = SIGNATURE_PATH;

// Runs the real minisign tool. The three key pairs are made once per suite and shared by every
// test: "studio" is the only key the worker is given, "other" is a stranger, and "next" is the
// target of a key rotation.
class SignedSequence : public ::testing::Test {
 protected:
  // Makes the key directory, generates all three pairs, then parses studio.pub into studio_, which
  // each run places in WorkerSettings::signing_keys.
  static void SetUpTestSuite() {
    keys_ = new lv::test::TempDir("lv-keys");
    // An empty LV_MINISIGN means configuring found no tool, so the suite stops here with that
    // reason instead of failing on a process error in every case.
    ASSERT_TRUE(std::string(LV_MINISIGN).size() > 0) << "the minisign tool was not found when configuring";
    for (const char* name : {"studio", "other", "next"}) {
      ASSERT_OK(make_minisign_key_pair(LV_MINISIGN, *keys_ / (std::string(name) + ".pub"),
                                       *keys_ / (std::string(name) + ".key")));
    }
    // A missing public key file reads as an empty string, so the failure surfaces as a parse error
    // whose message the next assertion prints.
    auto key = parse_minisign_public_key(lv::test::read_file(*keys_ / "studio.pub").value_or(""));
    ASSERT_TRUE(key.has_value()) << key.error().message;
    studio_ = *key;
  }
  // Resetting the pointer after deleting the directory leaves no dangling keys_ between suites.
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // `minisign -S -t "timestamp:N"` over `text` with key `name`; with an
  // epoch, "timestamp:N<TAB>epoch:E".
  static std::string sign(const std::string& text, std::uint64_t timestamp, const char* name = "studio",
                          std::uint64_t epoch = 0) {
    // Every call overwrites the same manifest.json and its .minisig in the key directory, so the
    // returned text is always the signature from the latest call. With timestamp 2000 and epoch 1
    // the trusted comment is "timestamp:2000<TAB>epoch:1"; an epoch of 0 adds nothing.
    const std::string file = *keys_ / "manifest.json";
    EXPECT_OK(lv::test::write_file(file, text));
    auto run = lv::test::run_process(lv::test::command(
        {LV_MINISIGN, "-S", "-s", *keys_ / (std::string(name) + ".key"), "-m", file, "-x", file + ".minisig",
         "-t",
         "timestamp:" + std::to_string(timestamp) + (epoch == 0 ? "" : "\tepoch:" + std::to_string(epoch))}));
    // These checks are non-fatal because the helper returns a string; a signature file that cannot
    // be read comes back empty.
    EXPECT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->exit.exit_code, 0) << run->err;
    return lv::test::read_file(file + ".minisig").value_or("");
  }

  // Serves the default manifest with a signature by `name` at `timestamp`.
  static void serve_signed(UpdateRun& f, std::uint64_t timestamp, const char* name = "studio",
                           std::uint64_t epoch = 0) {
    // The manifest text must be set before signing so that the signature covers exactly the bytes
    // served. Cases that change manifest_text afterwards deliberately produce a pair that does not
    // match.
    f.manifest_text = f.manifest_json();
    f.signature = sign(f.manifest_text, timestamp, name, epoch);
    f.signature_status = 200;
  }

  // Parses one of the three generated keys; on failure it records the error and returns a default
  // key so the case can continue.
  static MinisignPublicKey public_key(const char* name) {
    auto key =
        parse_minisign_public_key(lv::test::read_file(*keys_ / (std::string(name) + ".pub")).value_or(""));
    EXPECT_TRUE(key.has_value());
    return key.value_or(MinisignPublicKey{});
  }

  // Serves a key statement by `signer`, issued at `issued`, adding `add`
  // and retiring `retire` (nullptr: none).
  static void serve_statement(UpdateRun& f, const char* signer, std::uint64_t issued, const char* add,
                              const char* retire) {
    // The statement's issue time is the `issued` field. The minisign timestamp on the statement's
    // own signature is always 1000, whatever `issued` is.
    KeyStatement statement{issued, {}, {}};
    if (add != nullptr) statement.add.push_back(public_key(add));
    if (retire != nullptr) statement.retire.push_back(public_key(retire));
    f.key_statement = encode_key_statement(statement);
    f.key_statement_signature = sign(f.key_statement, 1000, signer);
  }

  // keys_ is a pointer because the directory is created in SetUpTestSuite and removed in
  // TearDownTestSuite; studio_ is the key the worker trusts.
  static lv::test::TempDir* keys_;
  static MinisignPublicKey studio_;
};

lv::test::TempDir* SignedSequence::keys_ = nullptr;
MinisignPublicKey SignedSequence::studio_;

// One row of the table test: the fixture setup to run, the exact paths requested, the failure
// message or a successful launch, whether the new launcher ends up installed, and the record left
// afterwards.
struct SignedCase {
  const char* name;
  std::function<void(UpdateRun&)> arrange;  // the server is started after it
  std::vector<std::string> requests;
  std::string final_message;  // empty: the launcher starts ({S} stands for the signature URL)
  bool installs_new;          // the served launcher is in place afterwards
  std::string record_after;   // the signing-time record's bytes afterwards; "" for none
};

// A record that is missing or unreadable reads as "", which matches the record_after value meaning
// "no record".
std::string record(const UpdateRun& f) {
  return lv::test::read_file(signature_time_path(f.install_dir)).value_or("");
}

// The expected records show the format "time digest" with an optional " epoch:N". An older record
// holding only "time" is still accepted and is rewritten with the digest.
TEST_F(SignedSequence, VerifiesBeforeUseRefusesRollbacksAndRecordsTheTime) {
  const std::vector<SignedCase> cases = {
      {"valid signature, nothing installed: installs and records",
       [](UpdateRun& f) { serve_signed(f, 2000); },
       {std::string(M), std::string(S), std::string(D)},
       "",
       true,
       "2000 {D}\n"},
      {"valid signature, launcher current: starts it and records the newer time",
       [](UpdateRun& f) {
         // The served launcher is already installed, so D is never requested, yet the record still
         // moves from 1000 to 2000.
         f.install(f.body, "2.0");
         ASSERT_OK(write_file(signature_time_path(f.install_dir), "1000\n"));
         serve_signed(f, 2000);
       },
       {std::string(M), std::string(S)},
       "",
       true,
       "2000 {D}\n"},
      {"the same signing time again over the same manifest is the same release",
       [](UpdateRun& f) {
         // Same signing time, and the digest stored in the record matches the served manifest, so
         // it counts as the same release; the download goes ahead because the installed launcher
         // is version 1.0.
         f.install(OLD_LAUNCHER, "1.0");
         serve_signed(f, 2000);
         // This is written after serve_signed because the digest it stores is taken from the
         // manifest_text set there.
         ASSERT_OK(
             write_file(signature_time_path(f.install_dir), "2000 " + sha256_hex(f.manifest_text) + "\n"));
       },
       {std::string(M), std::string(S), std::string(D)},
       "",
       true,
       "2000 {D}\n"},
      {"the same signing time in a record kept without the digest: taken, the digest added",
       [](UpdateRun& f) {
         // A digest-less record at the same time cannot tell releases apart; the manifest is taken
         // and the rewritten record gains the digest.
         f.install(OLD_LAUNCHER, "1.0");
         ASSERT_OK(write_file(signature_time_path(f.install_dir), "2000\n"));
         serve_signed(f, 2000);
       },
       {std::string(M), std::string(S), std::string(D)},
       "",
       true,
       "2000 {D}\n"},
      {"another manifest signed in the same second: refused, the launcher in place starts",
       [](UpdateRun& f) {
         f.install(OLD_LAUNCHER, "1.0");
         // Same second but a digest that differs from the served one, so the manifest is refused.
         // The record is kept, and because a launcher is installed no failure is shown.
         ASSERT_OK(write_file(signature_time_path(f.install_dir), "2000 " + std::string(64, 'a') + "\n"));
         serve_signed(f, 2000);
       },
       {std::string(M), std::string(S)},
       "",
       false,
       "2000 " + std::string(64, 'a') + "\n"},
      {"another manifest signed in the same second, nothing installed",
       [](UpdateRun& f) {
         // With nothing installed to fall back on, the same refusal becomes the final Failed
         // message.
         ASSERT_OK(write_file(signature_time_path(f.install_dir), "2000 " + std::string(64, 'a') + "\n"));
         serve_signed(f, 2000);
       },
       {std::string(M), std::string(S)},
       "Cannot reach update server: manifest signed at the same time as another accepted one",
       false,
       "2000 " + std::string(64, 'a') + "\n"},
      {"no signature (404), nothing installed",
       [](UpdateRun&) {},
       {std::string(M), std::string(S)},
       "Cannot reach update server: manifest signature missing",
       false,
       ""},
      {"no signature (404), launcher installed: it starts",
       [](UpdateRun& f) { f.install(OLD_LAUNCHER, "1.0"); },
       {std::string(M), std::string(S)},
       "",
       false,
       ""},
      {"signature request fails with 500",
       [](UpdateRun& f) { f.signature_status = 500; },
       {std::string(M), std::string(S)},
       "Cannot reach update server: HTTP status server error (500 Internal Server Error) for url ({S})",
       false,
       ""},
      {"signature file larger than any signature",
       [](UpdateRun& f) {
         // Appending MANIFEST_SIGNATURE_CAP extra bytes pushes the body past the cap whatever the
         // signature's own length; this is reported as an invalid signature.
         serve_signed(f, 2000);
         f.signature += std::string(MANIFEST_SIGNATURE_CAP, '#');
       },
       {std::string(M), std::string(S)},
       "Cannot reach update server: manifest signature is not valid",
       false,
       ""},
      {"signed by another key: the key statement is asked for, there is none",
       [](UpdateRun& f) { serve_signed(f, 2000, "other"); },
       {std::string(M), std::string(S), std::string(KEY_STATEMENT_PATH)},
       "Cannot reach update server: manifest signed by another key",
       false,
       ""},
      {"manifest changed after signing",
       [](UpdateRun& f) {
         // Appending one space after signing makes the served manifest differ from the signed
         // bytes.
         serve_signed(f, 2000);
         f.manifest_text += " ";
       },
       {std::string(M), std::string(S)},
       "Cannot reach update server: manifest signature is not valid",
       false,
       ""},
      // A refused manifest, whatever the reason, leaves the installed
      // launcher to start.
      {"signed by another key, launcher installed: it starts",
       [](UpdateRun& f) {
         f.install(OLD_LAUNCHER, "1.0");
         serve_signed(f, 2000, "other");
       },
       {std::string(M), std::string(S), std::string(KEY_STATEMENT_PATH)},
       "",
       false,
       ""},
      {"manifest changed after signing, launcher installed: it starts",
       [](UpdateRun& f) {
         f.install(OLD_LAUNCHER, "1.0");
         serve_signed(f, 2000);
         f.manifest_text += " ";
       },
       {std::string(M), std::string(S)},
       "",
       false,
       ""},
      {"signed but not a manifest: checked first, then decoded",
       [](UpdateRun& f) {
         // The signature is valid but the JSON is not a full manifest; getting a decode error here
         // shows that the signature is checked before the body is decoded.
         f.manifest_text = R"({"version": "2.0"})";
         f.signature = sign(f.manifest_text, 2000);
         f.signature_status = 200;
       },
       {std::string(M), std::string(S)},
       "Cannot reach update server: error decoding response body",
       false,
       ""},
      {"rollback, nothing installed",
       [](UpdateRun& f) {
         // The record's time is 3000 and the signature's is 2000, so this is a rollback; the
         // record stays "3000\n".
         ASSERT_OK(write_file(signature_time_path(f.install_dir), "3000\n"));
         serve_signed(f, 2000);
       },
       {std::string(M), std::string(S)},
       "Cannot reach update server: manifest signature is older than the last accepted one",
       false,
       "3000\n"},
      {"rollback, launcher installed: it starts, nothing downloaded",
       [](UpdateRun& f) {
         // The rollback is refused quietly: the old launcher starts and D is never requested.
         f.install(OLD_LAUNCHER, "1.0");
         ASSERT_OK(write_file(signature_time_path(f.install_dir), "3000\n"));
         serve_signed(f, 2000);
       },
       {std::string(M), std::string(S)},
       "",
       false,
       "3000\n"},
      {"a new epoch at an earlier time passes a time recorded ten years ahead",
       [](UpdateRun& f) {
         // The record has no epoch and a far later time. A signature with epoch:1 passes anyway,
         // and the new record carries "epoch:1".
         f.install(OLD_LAUNCHER, "1.0");
         ASSERT_OK(
             write_file(signature_time_path(f.install_dir), "2000000000 " + std::string(64, 'a') + "\n"));
         serve_signed(f, 2000, "studio", 1);
       },
       {std::string(M), std::string(S), std::string(D)},
       "",
       true,
       "2000 {D} epoch:1\n"},
      {"a later release of the same epoch",
       [](UpdateRun& f) {
         // Within epoch 1, time 3000 is after the recorded 2000, so the release is accepted.
         f.install(OLD_LAUNCHER, "1.0");
         ASSERT_OK(
             write_file(signature_time_path(f.install_dir), "2000 " + std::string(64, 'a') + " epoch:1\n"));
         serve_signed(f, 3000, "studio", 1);
       },
       {std::string(M), std::string(S), std::string(D)},
       "",
       true,
       "3000 {D} epoch:1\n"},
      {"a replay from before the epoch, however late: the launcher in place starts",
       [](UpdateRun& f) {
         // This signature has no epoch, so it ranks below the record's epoch:1 however late its
         // time is; the record is unchanged.
         f.install(OLD_LAUNCHER, "1.0");
         ASSERT_OK(
             write_file(signature_time_path(f.install_dir), "2000 " + std::string(64, 'a') + " epoch:1\n"));
         serve_signed(f, 2000000000);
       },
       {std::string(M), std::string(S)},
       "",
       false,
       "2000 " + std::string(64, 'a') + " epoch:1\n"},
      {"record cannot be written, update needed: nothing is installed",
       [](UpdateRun& f) {
         // A chain of directories one level past CLEAR_DEPTH_LIMIT stands where the record file
         // goes, so the record cannot be written; the expected message shows that this failure
         // blocks the install.
         ASSERT_TRUE(
             lv::test::make_directory_chain(signature_time_path(f.install_dir), CLEAR_DEPTH_LIMIT + 1));
         serve_signed(f, 2000);
       },
       {std::string(M), std::string(S)},
       "Download failed: Is a directory (os error 21)",
       false,
       ""},
      {"record cannot be written, launcher current: it starts",
       [](UpdateRun& f) {
         // When the launcher is already current, the record failure does not stop it from
         // starting.
         f.install(f.body, "2.0");
         ASSERT_TRUE(
             lv::test::make_directory_chain(signature_time_path(f.install_dir), CLEAR_DEPTH_LIMIT + 1));
         serve_signed(f, 2000);
       },
       {std::string(M), std::string(S)},
       "",
       true,
       ""},
  };
  // Each case gets a fresh UpdateRun. An ASSERT inside the arrange lambda only returns from the
  // lambda, so HasFatalFailure is checked afterwards and a setup failure ends the whole test.
  for (const SignedCase& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    c.arrange(f);
    if (::testing::Test::HasFatalFailure()) return;
    // This is captured before the run so the launcher check can tell an old launcher that was left
    // in place from one that was never installed.
    const bool launcher_before = lv::test::path_exists(f.launcher());
    f.start_server();
    WorkerSettings s = f.settings();
    s.signing_keys = {studio_};
    const Outcome out = f.run(s);

    // The paths must match exactly and in order, so an extra or missing request, such as the key
    // statement, fails the case.
    EXPECT_EQ(f.server->paths(), f.with_digest_requests(c.requests));
    if (c.final_message.empty()) {
      EXPECT_EQ(out.final_status, UpdateStatus{Launching{}});
      EXPECT_EQ(out.launched, 1);
    } else {
      // Only the first "{S}" is replaced, with the URL of the running fixture's signature.
      std::string message = c.final_message;
      if (const auto at = message.find("{S}"); at != std::string::npos)
        message.replace(at, 3, f.signature_url());
      // get_if yields null unless the final status is Failed; ASSERT_NE then returns from the
      // test, skipping the remaining cases.
      const auto* failed = std::get_if<Failed>(&out.final_status);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->message, message);
      EXPECT_EQ(out.launched, 0);
      // Every failure reaches the log, the signing-time record's too.
      const std::string log = lv::test::read_file(event_log_path(f.install_dir)).value_or("");
      // The message must appear in the event log after "] failed: ", exactly as it was shown.
      EXPECT_NE(log.find("] failed: " + message), std::string::npos) << log;
    }
    // There are three possible ends: the served body is installed, the old launcher is untouched,
    // or there is still no launcher.
    if (c.installs_new) {
      EXPECT_EQ(lv::test::read_file(f.launcher()).value_or(""), f.body);
    } else if (launcher_before) {
      EXPECT_EQ(lv::test::read_file(f.launcher()).value_or(""), OLD_LAUNCHER);
    } else {
      EXPECT_FALSE(lv::test::path_exists(f.launcher()));
    }
    // "{D}" becomes the sha256 hex of the manifest text that was actually served.
    std::string record_after = c.record_after;
    if (const auto at = record_after.find("{D}"); at != std::string::npos) {
      record_after.replace(at, 3, sha256_hex(f.manifest_text));
    }
    EXPECT_EQ(record(f), record_after);
  }
}

// The player's clock refuses nothing: a signature far ahead of it (or a
// clock stuck in 1970) installs, and the log says so for support.
TEST_F(SignedSequence, ASignatureAheadOfTheClockInstallsAndIsLogged) {
  // Cases are set relative to the real clock: ten years is 10×365×86400 = 315,360,000 s ahead, two
  // days is 172,800 s, and an hour ago is 3,600 s behind.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  struct Case {
    const char* name;
    std::uint64_t signed_at;
    bool noted;
  };
  const Case cases[] = {
      {"ten years ahead", now + std::uint64_t{10} * 365 * 24 * 60 * 60, true},
      {"two days ahead", now + std::uint64_t{2} * 24 * 60 * 60, true},
      {"an hour ago", now - 3600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    serve_signed(f, c.signed_at);
    f.start_server();
    WorkerSettings s = f.settings();
    s.signing_keys = {studio_};
    const Outcome out = f.run(s);
    EXPECT_EQ(out.launched, 1);
    EXPECT_EQ(lv::test::read_file(f.launcher()).value_or(""), f.body);
    // Whatever the clock says, the record stores the signed time and the digest.
    EXPECT_EQ(record(f), std::to_string(c.signed_at) + " " + sha256_hex(f.manifest_text) + "\n");
    const std::string log = lv::test::read_file(event_log_path(f.install_dir)).value_or("");
    // Only the phrase's tail is matched, so the number of seconds in the log line can vary. Only
    // the two future cases must log it.
    EXPECT_EQ(log.find("s ahead of this machine's clock") != std::string::npos, c.noted) << log;
  }
}

// A build with the studio's old key alone follows a statement signed by a
// key it trusts to the next key, and from then on needs no statement; one
// signed by a stranger or by a key it retired moves nothing.
TEST_F(SignedSequence, FollowsAKeyStatementOnlyFromAKeyItTrusts) {
  // Short aliases for the key statement path and its signature path, used in the expected request
  // lists.
  const std::string KS(KEY_STATEMENT_PATH);
  const std::string KSS(KEY_STATEMENT_SIGNATURE_PATH);
  // The trust state expected after a rotation: issued at 2000, "next" added, and studio's key id
  // retired.
  const TrustedKeys rotated{2000, {public_key("next")}, {public_key("studio").key_id}};
  struct Case {
    const char* name;
    std::function<void(UpdateRun&)> arrange;
    std::vector<std::string> requests;
    bool installs_new;
    TrustedKeys trusted_after;
  };
  const std::vector<Case> cases = {
      {"rotated by the old key: the next key's release installs",
       [](UpdateRun& f) {
         // A release signed by "next" is unknown to the build, so the statement is fetched. It is
         // signed by the trusted studio key, adds "next" and retires "studio".
         serve_signed(f, 2000, "next");
         serve_statement(f, "studio", 2000, "next", "studio");
       },
       {std::string(M), std::string(S), KS, KSS, std::string(D)},
       true,
       rotated},
      {"after the rotation, the next key alone: no statement asked for",
       [&](UpdateRun& f) {
         // rotated is captured by reference. With it already saved, "next" is trusted and no
         // statement is requested.
         ASSERT_OK(save_trusted_keys(f.install_dir, rotated));
         serve_signed(f, 3000, "next");
       },
       {std::string(M), std::string(S), std::string(D)},
       true,
       rotated},
      {"a statement by a stranger",
       [](UpdateRun& f) {
         // The statement is signed by an untrusted key, so its addition of itself is ignored and
         // no trust state is saved.
         serve_signed(f, 2000, "other");
         serve_statement(f, "other", 2000, "other", nullptr);
       },
       {std::string(M), std::string(S), KS, KSS},
       false,
       {}},
      {"a retired key's release, and its statement adding a key back",
       [&](UpdateRun& f) {
         // "studio" is retired in rotated, so both its release and its statement adding "other"
         // are ignored, and trust stays as rotated.
         ASSERT_OK(save_trusted_keys(f.install_dir, rotated));
         serve_signed(f, 3000, "studio");
         serve_statement(f, "studio", 3000, "other", nullptr);
       },
       {std::string(M), std::string(S), KS, KSS},
       false,
       rotated},
      {"no statement served",
       [](UpdateRun& f) { serve_signed(f, 2000, "next"); },
       {std::string(M), std::string(S), KS},
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    // An old launcher is installed in every case, so even refused releases end with a launch.
    f.install(OLD_LAUNCHER, "1.0");
    c.arrange(f);
    if (::testing::Test::HasFatalFailure()) return;
    f.start_server();
    WorkerSettings s = f.settings();
    s.signing_keys = {studio_};
    const Outcome out = f.run(s);
    EXPECT_EQ(out.launched, 1);
    EXPECT_EQ(f.server->paths(), f.with_digest_requests(c.requests));
    EXPECT_EQ(lv::test::read_file(f.launcher()).value_or(""),
              c.installs_new ? f.body : std::string(OLD_LAUNCHER));
    // The trust state saved on disk must equal the expected one, including staying empty for
    // refused statements.
    EXPECT_EQ(load_trusted_keys(f.install_dir), c.trusted_after);
  }
}

// The signature comes over the manifest's connection, and the build without
// a key never asks for it even when the server has one.
TEST_F(SignedSequence, SameConnectionAndNotFetchedWithoutAKey) {
  {
    // Signing key given: the server sees the manifest, the digest-named signature (not served, so
    // 404), the fixed signature, and then the digest-named launcher.
    UpdateRun f;
    f.prepare();
    serve_signed(f, 2000);
    f.start_server();
    WorkerSettings s = f.settings();
    s.signing_keys = {studio_};
    const Outcome out = f.run(s);
    EXPECT_EQ(out.launched, 1);
    const auto seen = f.server->requests();
    // manifest, its digest-named signature (404), the fixed signature, the
    // digest-named launcher
    ASSERT_EQ(seen.size(), 4U);
    EXPECT_EQ(seen[1].path, f.digest_signature_path());
    EXPECT_EQ(seen[2].path, S);
    // The client drops a connection after an error status, so the fixed
    // signature may come over a new one; a tree with digest-named signatures
    // answers the first ask (see TheManifestsOwnSignatureComesFirst).
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  }
  {
    // The default settings carry no signing key. The server still holds a signature by "other",
    // but it is never requested and no record is written.
    UpdateRun f;
    f.prepare();
    serve_signed(f, 2000, "other");
    f.start_server();
    const Outcome out = f.run();
    EXPECT_EQ(out.launched, 1);
    EXPECT_EQ(f.server->paths(), f.with_digest_requests({std::string(M), std::string(D)}));
    EXPECT_FALSE(lv::test::path_exists(signature_time_path(f.install_dir)));
  }
}

// The signature named by the manifest's own digest comes first, so an edge
// that holds the fixed signature longer than the manifest cannot tear the
// pair; only a missing one (404, 403, 410) sends the player to the fixed name.
TEST_F(SignedSequence, TheManifestsOwnSignatureComesFirst) {
  // Each case sets the status of the digest-named signature and whether the fixed name holds an
  // older manifest's signature.
  struct Case {
    const char* name;
    int digest_signature_status;
    bool fixed_is_stale;  // the fixed name holds the previous manifest's signature
    bool fixed_fetched;
    std::string final_message;  // empty: installs and starts
  };
  const Case cases[] = {
      {"served: the stale fixed one is never asked for", 200, true, false, ""},
      {"404: the fixed one", 404, false, true, ""},
      {"403, as object storage answers for a missing key: the fixed one", 403, false, true, ""},
      {"410: the fixed one", 410, false, true, ""},
      {"404 and the fixed one stale: refused", 404, true, true,
       "Cannot reach update server: manifest signature is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    serve_signed(f, 2000);
    // The correct signature sits under the digest-named path; its status decides whether the fixed
    // name is consulted.
    f.digest_signature = f.signature;
    f.digest_signature_status = c.digest_signature_status;
    if (c.fixed_is_stale) {
      // This signs a different manifest at time 1000, so if the fixed signature is fetched it
      // cannot match the served manifest.
      f.signature = sign("{\"version\":\"1.0\"}\n", 1000);
    }
    f.start_server();
    WorkerSettings s = f.settings();
    s.signing_keys = {studio_};
    const Outcome out = f.run(s);
    // Expected order: manifest, digest-named signature, the fixed signature only when the
    // digest-named one is missing, then the digest-named launcher only on success.
    std::vector<std::string> expected{std::string(M), f.digest_signature_path()};
    if (c.fixed_fetched) expected.emplace_back(S);
    if (c.final_message.empty()) {
      expected.push_back(f.digest_path());
      EXPECT_EQ(out.launched, 1);
      EXPECT_EQ(lv::test::read_file(f.launcher()).value_or(""), f.body);
    } else {
      const auto* failed = std::get_if<Failed>(&out.final_status);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->message, c.final_message);
    }
    EXPECT_EQ(f.server->paths(), expected);
    // The connection check applies only when the digest-named signature answered 200, since after
    // an error status the client may open a new connection.
    if (c.digest_signature_status == 200) {
      const auto seen = f.server->requests();
      ASSERT_GE(seen.size(), 2U);
      EXPECT_EQ(seen[0].remote_port, seen[1].remote_port)
          << "the signature comes over the manifest's connection";
    }
  }
}

}  // namespace
}  // namespace lv::test
