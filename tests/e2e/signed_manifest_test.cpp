// Signed manifests end to end: the pre-launcher built with a studio key,
// against nginx serving manifests that the real minisign tool signed (or
// that were tampered with after), and the build without a key.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/key_statement.hpp"
#include "install/install_paths.hpp"
#include "install/local_state.hpp"
#include "install/signature_time.hpp"
#include "install/trusted_keys.hpp"
#include "support/checks.hpp"
#include "support/e2e_harness.hpp"
#include "support/files.hpp"
#include "support/minisign_keys.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

constexpr ExitInfo EXITED_0{0, 0};
constexpr auto RUN_TIMEOUT = 90s;

const std::string SIGNATURE_REQUEST = "\"GET /launcher/linux/manifest.json.minisig HTTP/1.1\"";

// The request of the signature named by the served manifest's digest, which
// lv-publish writes and the program asks for first.
std::string digest_signature_request(const std::string& manifest_sha256) {
  return "\"GET /launcher/linux/manifest/" + manifest_sha256 + ".minisig HTTP/1.1\"";
}

std::string signature_path(const Scene& scene) {
  return scene.published_manifest() + ".minisig";
}

// `minisign -S` over the served manifest, with the trusted comment given.
void sign(const Scene& scene, const std::string& secret_key, const std::string& trusted_comment) {
  auto run = run_process(command({LV_MINISIGN, "-S", "-s", secret_key, "-m", scene.published_manifest(), "-x",
                                  signature_path(scene), "-t", trusted_comment}),
                         60s);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_EQ(run->exit.exit_code, 0) << run->err;
}

void sign_at(const Scene& scene, std::uint64_t timestamp) {
  sign(scene, LV_E2E_STUDIO_KEY, "timestamp:" + std::to_string(timestamp));
}

// Publishes a release with nothing signed (lv-publish leaves an earlier
// signature in place, so it goes too).
void publish_unsigned(Scene& scene, const std::string& sample, const std::string& label) {
  ASSERT_TRUE(scene.publish(sample, label));
  ASSERT_OK(remove_if_present(signature_path(scene)));
}

// The signing time the record holds, as "N\n" (its manifest digest is
// looked at apart, by recorded_digest).
std::string recorded_time(const Scene& scene) {
  const std::string record = read_file(signature_time_path(scene.install_dir())).value_or("(none)");
  const auto space = record.find(' ');
  return space == std::string::npos ? record : record.substr(0, space) + "\n";
}

// The manifest digest the record holds; "" when it has none.
std::string recorded_digest(const Scene& scene) {
  const std::string record = read_file(signature_time_path(scene.install_dir())).value_or("");
  const auto space = record.find(' ');
  return space == std::string::npos ? "" : record.substr(space + 1, 64);
}

class SignedManifests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir("lv-e2e-keys");
    ASSERT_OK(make_minisign_key_pair(LV_MINISIGN, *keys_ / "other.pub", other_key()));
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static std::string other_key() { return *keys_ / "other.key"; }

  void SetUp() override {
    auto x = XServer::start();
    ASSERT_TRUE(x.has_value()) << x.error().message;
    x_ = std::move(*x);
    ASSERT_TRUE(x_->move_pointer(1, 1));
  }

  lv::test::ChildProcess start(const Scene& scene, const char* program = LV_E2E_SIGNED_PRELAUNCHER) {
    auto child = scene.start_command(*x_, {program});
    EXPECT_TRUE(child.has_value()) << child.error().message;
    return child ? std::move(*child) : lv::test::ChildProcess{};
  }

  ExitInfo run_to_exit(const Scene& scene, const char* program = LV_E2E_SIGNED_PRELAUNCHER) {
    return wait_for_end(*x_, scene, scene.start_command(*x_, {program}), RUN_TIMEOUT);
  }

  // The failure view, as for a server that cannot be reached: the "Error"
  // title and the "Retry" button. Returns the button's box.
  PixelBox wait_for_error_view(const Scene& scene, const std::string& label) {
    Image shot = screenshot_until(
        *x_, scene.screenshot_path(label),
        [](const Image& img) {
          return count_exact(img, COLOR_ERROR) > 20 && bounds_exact(img, COLOR_ACCENT).width() >= 90;
        },
        RUN_TIMEOUT);
    EXPECT_GT(count_exact(shot, COLOR_ERROR), 20) << "no error title in " << scene.screenshot_path(label);
    EXPECT_GE(bounds_exact(shot, COLOR_ACCENT).width(), 90)
        << "no Retry button in " << scene.screenshot_path(label);
    EXPECT_EQ(count_exact(shot, COLOR_TRACK), 0) << "a progress bar is shown";
    return bounds_exact(shot, COLOR_ACCENT);
  }

  static TempDir* keys_;
  std::unique_ptr<XServer> x_;
};

TempDir* SignedManifests::keys_ = nullptr;

struct Installed {
  const char* sample;  // "" for nothing installed
  const char* label;
  std::uint64_t signed_at;
};

struct SignedCase {
  const char* name;
  Installed installed;
  // Publishes and signs (or breaks) what the run under test is served.
  std::function<void(Scene&)> serve;
  const char* signature_status;  // the signature request's status in the access log
  const char* starts;            // the launcher version that starts
  bool downloads;
  std::string record_after;  // the signing-time record the run leaves
};

// The wiring of the compiled-in keys, end to end: what lv-publish signs is
// taken, so is a signature by the studio's next key (a rotation), and one by
// any other key is refused with the installed launcher left to start. The
// rest of the matrix (edited comments, other files, rollbacks, a missing
// signature, changed manifests) is manifest_signature_test's and
// signed_sequence_test's, in process.
TEST_F(SignedManifests, TheCompiledInKeysDecideWhichManifestIsUsed) {
  const SignedCase cases[] = {
      {"valid signature from lv-publish --minisign-key: the update proceeds",
       {"", "", 0},
       [](Scene& s) {
         ASSERT_TRUE(s.publish("1", "1.0.0"));
         // The studio's release step: lv-publish signs with the key file.
         const std::string release = s.dir() + "/signed-release";
         ASSERT_EQ(::mkdir(release.c_str(), 0755), 0);
         auto bytes = read_file(s.published_launcher());
         ASSERT_TRUE(bytes.has_value());
         ASSERT_OK(write_file(release + "/lv-launcher", *bytes, 0755));
         auto run = run_process(command({LV_E2E_PUBLISH, "--version", "1.0.0", "--output", s.served_root(),
                                         "--minisign-key", LV_E2E_STUDIO_KEY, release + "/lv-launcher"}),
                                60s);
         ASSERT_TRUE(run.has_value()) << run.error().message;
         ASSERT_EQ(run->exit.exit_code, 0) << run->err;
       },
       "200",
       "1.0.0",
       true,
       "(from the signature)"},
      {"signed by another key, launcher installed: it starts",
       {"1", "1.0.0", 1000},
       [](Scene& s) {
         publish_unsigned(s, "2", "2.0.0");
         sign(s, other_key(), "timestamp:2000");
       },
       "200",
       "1.0.0",
       false,
       "1000\n"},
      {"signed by the studio's next key (a rotation): the update proceeds",
       {"1", "1.0.0", 1000},
       [](Scene& s) {
         publish_unsigned(s, "2", "2.0.0");
         sign(s, LV_E2E_NEXT_STUDIO_KEY, "timestamp:2000");
       },
       "200",
       "2.0.0",
       true,
       "2000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = "case-" + std::to_string(&c - cases);
    Scene scene;
    BuildServer server(scene.dir() + "/server", scene.served_root());
    ASSERT_TRUE(server.start());
    if (*c.installed.sample != '\0') {
      publish_unsigned(scene, c.installed.sample, c.installed.label);
      sign_at(scene, c.installed.signed_at);
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_EQ(run_to_exit(scene), EXITED_0) << scene.prelauncher_output();
      ASSERT_TRUE(scene.wait_for_report().has_value()) << scene.prelauncher_output();
      ASSERT_EQ(::unlink(scene.report_path().c_str()), 0);
      ASSERT_EQ(recorded_time(scene), std::to_string(c.installed.signed_at) + "\n");
    }
    const std::string installed_before = read_file(scene.install_dir() + "/lv-launcher").value_or("");
    const std::string state_before = read_file(scene.install_dir() + "/prelauncher_state.json").value_or("");
    c.serve(scene);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string served_signature = read_file(signature_path(scene)).value_or("");
    const std::size_t seen = server.access_log().size();

    lv::test::ChildProcess child = start(scene);
    auto exit = child.wait_for(RUN_TIMEOUT);
    if (!exit) (void)x_->screenshot(scene.screenshot_path(label + "-hung"));
    ASSERT_TRUE(exit.has_value()) << "the pre-launcher did not end; output:\n" << scene.prelauncher_output();
    EXPECT_EQ(*exit, EXITED_0) << scene.prelauncher_output();
    auto report = scene.wait_for_report();
    ASSERT_TRUE(report.has_value()) << "no launcher started; output:\n" << scene.prelauncher_output();
    EXPECT_EQ(report->version, c.starts);
    EXPECT_EQ(load_local_state(scene.install_dir()).version, c.starts);
    if (!c.downloads) {
      // Refused: the installed launcher and its state are as they were.
      EXPECT_EQ(read_file(scene.install_dir() + "/lv-launcher").value_or(""), installed_before);
      EXPECT_EQ(read_file(scene.install_dir() + "/prelauncher_state.json").value_or(""), state_before);
    } else {
      EXPECT_EQ(file_sha256_reference(scene.install_dir() + "/lv-launcher"),
                file_sha256_reference(scene.published_launcher()));
    }
    const std::string log = server.access_log().substr(seen);
    // A signature made by hand sits at the fixed name only, where the
    // program looks after the digest-named one answered 404; lv-publish's
    // is found at its digest name.
    const std::string digest_request =
        digest_signature_request(file_sha256_reference(scene.published_manifest())) + " ";
    EXPECT_TRUE(log.find(SIGNATURE_REQUEST + " " + c.signature_status) != std::string::npos ||
                log.find(digest_request + c.signature_status) != std::string::npos)
        << log;
    EXPECT_EQ(has_launcher_download(log, 200), c.downloads) << log;
    if (c.record_after == "(from the signature)") {
      const auto at = served_signature.find("trusted comment: timestamp:");
      ASSERT_NE(at, std::string::npos) << served_signature;
      const std::string digits = served_signature.substr(
          at + 27, served_signature.find_first_not_of("0123456789", at + 27) - (at + 27));
      EXPECT_EQ(recorded_time(scene), digits + "\n");
      // Recorded with the digest of the very manifest bytes accepted.
      EXPECT_EQ(recorded_digest(scene), file_sha256_reference(scene.published_manifest()));
    } else {
      EXPECT_EQ(recorded_time(scene), c.record_after);
    }
  }
}

// A signature dated ten years ahead, once players accepted it, holds no one
// back: the one release the studio publishes with --new-epoch at today's
// time installs, and the manifest from before, served again with its
// signature, is refused as a rollback.
TEST_F(SignedManifests, ANewEpochGetsPastASigningTimeInTheFuture) {
  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  ASSERT_TRUE(server.start());
  const std::uint64_t future =
      static_cast<std::uint64_t>(std::time(nullptr)) + std::uint64_t{10} * 365 * 24 * 60 * 60;
  publish_unsigned(scene, "1", "1.0.0");
  sign_at(scene, future);  // by hand: lv-publish refuses a time this far ahead
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(run_to_exit(scene), EXITED_0) << scene.prelauncher_output();
  ASSERT_TRUE(scene.wait_for_report().has_value()) << scene.prelauncher_output();
  ASSERT_EQ(::unlink(scene.report_path().c_str()), 0);
  ASSERT_EQ(recorded_time(scene), std::to_string(future) + "\n");
  const std::string old_manifest = read_file(scene.published_manifest()).value_or("");
  const std::string old_signature = read_file(signature_path(scene)).value_or("");

  const std::string release = scene.dir() + "/epoch-release";
  ASSERT_EQ(::mkdir(release.c_str(), 0755), 0);
  ASSERT_OK(write_file(release + "/lv-launcher", read_file(LV_E2E_SAMPLE_V2).value_or(""), 0755));
  auto run =
      run_process(command({LV_E2E_PUBLISH, "--version", "2.0.0", "--output", scene.served_root(),
                           "--minisign-key", LV_E2E_STUDIO_KEY, "--new-epoch", release + "/lv-launcher"}),
                  60s);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_EQ(run->exit.exit_code, 0) << run->err;
  ASSERT_NE(read_file(signature_path(scene)).value_or("").find("\tepoch:1\n"), std::string::npos);

  ASSERT_EQ(run_to_exit(scene), EXITED_0) << scene.prelauncher_output();
  auto report = scene.wait_for_report();
  ASSERT_TRUE(report.has_value()) << scene.prelauncher_output();
  EXPECT_EQ(report->version, "2.0.0");
  ASSERT_EQ(::unlink(scene.report_path().c_str()), 0);
  const std::string record = read_file(signature_time_path(scene.install_dir())).value_or("");
  EXPECT_TRUE(record.ends_with(" epoch:1\n")) << record;
  EXPECT_LT(std::stoull(record), future);

  // The replay: the installed 2.0.0 starts as it is.
  ASSERT_OK(write_file(scene.published_manifest(), old_manifest));
  ASSERT_OK(write_file(signature_path(scene), old_signature));
  const std::size_t seen = server.access_log().size();
  ASSERT_EQ(run_to_exit(scene), EXITED_0) << scene.prelauncher_output();
  report = scene.wait_for_report();
  ASSERT_TRUE(report.has_value()) << scene.prelauncher_output();
  EXPECT_EQ(report->version, "2.0.0");
  EXPECT_EQ(load_local_state(scene.install_dir()).version, "2.0.0");
  EXPECT_FALSE(has_launcher_download(server.access_log().substr(seen), 200));
  EXPECT_EQ(read_file(signature_time_path(scene.install_dir())).value_or(""), record);
  const std::string log = read_file(event_log_path(scene.install_dir())).value_or("");
  EXPECT_NE(log.find("manifest signature is older than the last accepted one"), std::string::npos) << log;
}

// A refused manifest with nothing installed waits on the failure view;
// once the studio's signature is served, "Retry" installs the release.
TEST_F(SignedManifests, RetryAfterTheSignatureIsServedInstalls) {
  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  ASSERT_TRUE(server.start());
  publish_unsigned(scene, "1", "1.0.0");
  lv::test::ChildProcess child = start(scene);
  const PixelBox retry = wait_for_error_view(scene, "missing");
  ASSERT_FALSE(::testing::Test::HasFailure());

  sign_at(scene, 1500);
  ASSERT_TRUE(x_->click((retry.left + retry.right) / 2, (retry.top + retry.bottom) / 2));
  auto exit = child.wait_for(RUN_TIMEOUT);
  if (!exit) (void)x_->screenshot(scene.screenshot_path("after-retry"));
  ASSERT_TRUE(exit.has_value()) << "Retry did not lead to the launcher; output:\n"
                                << scene.prelauncher_output();
  EXPECT_EQ(*exit, EXITED_0);
  auto report = scene.wait_for_report();
  ASSERT_TRUE(report.has_value()) << scene.prelauncher_output();
  EXPECT_EQ(report->version, "1.0.0");
  EXPECT_EQ(recorded_time(scene), "1500\n");
  const std::string log = server.access_log();
  EXPECT_NE(log.find(SIGNATURE_REQUEST + " 404"), std::string::npos) << log;
  EXPECT_NE(log.find(SIGNATURE_REQUEST + " 200"), std::string::npos) << log;
}

// What the studio runs: lv-publish signs the sample launcher `sample` ("1"
// or "2", padded to `size` bytes so each release is its own file) as
// `version` with `key` at `timestamp`.
void publish_signed(Scene& scene, const std::string& sample, const std::string& version, const char* key,
                    std::uint64_t timestamp, std::uint64_t size) {
  const std::string release = scene.dir() + "/release-" + version;
  ASSERT_EQ(::mkdir(release.c_str(), 0755), 0);
  auto bytes = read_file(sample == "1" ? LV_E2E_SAMPLE_V1 : LV_E2E_SAMPLE_V2);
  ASSERT_TRUE(bytes.has_value());
  bytes->resize(std::max<std::size_t>(bytes->size(), size), '\0');
  ASSERT_OK(write_file(release + "/lv-launcher", *bytes, 0755));
  auto run = run_process(
      command({LV_E2E_PUBLISH, "--version", version, "--output", scene.served_root(), "--minisign-key", key,
               "--timestamp", std::to_string(timestamp), release + "/lv-launcher"}),
      60s);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_EQ(run->exit.exit_code, 0) << run->err;
}

// `lv-publish rotate-key`: a statement signed with `from` that adds `to`
// (and retires `retire`, when given).
void rotate_key(const Scene& scene, const char* from, const char* to, const char* retire = nullptr) {
  std::vector<std::string> argv{LV_E2E_PUBLISH, "rotate-key", "--from",   from,
                                "--to",         to,           "--output", scene.served_root()};
  if (retire != nullptr) {
    argv.insert(argv.end(), {"--retire", retire});
  }
  auto run = run_process(command(argv), 60s);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_EQ(run->exit.exit_code, 0) << run->err;
}

MinisignPublicKey public_key_file(const std::string& path) {
  auto key = parse_minisign_public_key(read_file(path).value_or(""));
  EXPECT_TRUE(key.has_value()) << path;
  return key.value_or(MinisignPublicKey{});
}

// A rotation as a studio does it, against players built with the old key
// alone: lv-publish's statement (signed by the old key, retiring it) is
// followed, and the next key's release installs; a statement signed by a
// stranger, and one by the retired key adding itself back, move nothing: the
// installed launcher starts, the log says why, and the next key's releases
// still install without a statement.
TEST_F(SignedManifests, PlayersOnTheOldKeyFollowARotationAndNothingElse) {
  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  ASSERT_TRUE(server.start());
  // Well in the past, so no signature is ahead of this machine's clock.
  const std::uint64_t t0 = static_cast<std::uint64_t>(std::time(nullptr)) - 3600;
  const std::string installed = scene.install_dir() + "/lv-launcher";
  const std::string log_path = event_log_path(scene.install_dir());
  const std::string statement = "\"GET /launcher/linux/keys.txt HTTP/1.1\" 200";
  const std::string statement_signature = "\"GET /launcher/linux/keys.txt.minisig HTTP/1.1\" 200";

  // One run of the old-key build; what it left: the launcher that started,
  // the state, the requests and the log lines it added.
  struct Run {
    std::string started;
    std::string state;
    std::string requests;
    std::string log;
  };
  const auto run = [&](const std::string& label) -> Run {
    const std::size_t requests_before = server.access_log().size();
    const std::size_t log_before = read_file(log_path).value_or("").size();
    Run r;
    const ExitInfo end = run_to_exit(scene, LV_E2E_OLD_KEY_PRELAUNCHER);
    EXPECT_EQ(end, EXITED_0) << label << "\n" << scene.prelauncher_output();
    if (auto report = scene.wait_for_report()) {
      r.started = report->version;
      (void)::unlink(scene.report_path().c_str());
    }
    r.state = load_local_state(scene.install_dir()).version;
    r.requests = server.access_log().substr(requests_before);
    r.log = read_file(log_path).value_or("").substr(log_before);
    return r;
  };

  publish_signed(scene, "1", "1.0.0", LV_E2E_STUDIO_KEY, t0, 0);
  if (::testing::Test::HasFatalFailure()) return;
  Run first = run("1.0.0 under the old key");
  ASSERT_EQ(first.started, "1.0.0") << first.log;
  EXPECT_EQ(first.requests.find("keys.txt"), std::string::npos) << first.requests;

  // The rotation: the statement first, then a release under the next key alone.
  rotate_key(scene, LV_E2E_STUDIO_KEY, LV_E2E_NEXT_STUDIO_PUB, LV_E2E_STUDIO_PUB);
  publish_signed(scene, "2", "2.0.0", LV_E2E_NEXT_STUDIO_KEY, t0 + 1, 0);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string issued = read_file(scene.served_root() + "/launcher/linux/keys.txt").value_or("");
  Run rotated = run("2.0.0 under the next key");
  EXPECT_EQ(rotated.started, "2.0.0") << rotated.log;
  EXPECT_EQ(rotated.state, "2.0.0");
  EXPECT_EQ(file_sha256_reference(installed), file_sha256_reference(scene.published_launcher()));
  EXPECT_NE(rotated.requests.find(statement), std::string::npos) << rotated.requests;
  EXPECT_NE(rotated.requests.find(statement_signature), std::string::npos) << rotated.requests;
  const TrustedKeys trusted = load_trusted_keys(scene.install_dir());
  EXPECT_EQ(trusted.added, std::vector<MinisignPublicKey>{public_key_file(LV_E2E_NEXT_STUDIO_PUB)});
  EXPECT_EQ(trusted.retired, std::vector<MinisignKeyId>{public_key_file(LV_E2E_STUDIO_PUB).key_id});
  EXPECT_NE(rotated.log.find("keys: statement issued " + std::to_string(trusted.issued) + " accepted"),
            std::string::npos)
      << rotated.log;
  EXPECT_NE(issued.find("issued " + std::to_string(trusted.issued) + "\n"), std::string::npos) << issued;
  const std::string keys_record = read_file(trusted_keys_path(scene.install_dir())).value_or("");

  struct Refused {
    const char* name;
    const char* version;
    const char* signer;  // of both the statement and the release
    const char* adds;    // the signer's own public key
    std::uint64_t signed_at;
    std::string_view why;
  };
  const std::string stranger_pub = *keys_ / "other.pub";
  const Refused refused[] = {
      {"a stranger's statement and release", "3.0.0", "stranger", stranger_pub.c_str(), t0 + 2,
       KEY_STATEMENT_OTHER_KEY},
      {"the retired key's statement adding itself back, and its release", "3.1.0", LV_E2E_STUDIO_KEY,
       LV_E2E_STUDIO_PUB, t0 + 3, KEY_STATEMENT_RETIRED_KEY},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string signer = std::string(c.signer) == "stranger" ? other_key() : c.signer;
    rotate_key(scene, signer.c_str(), c.adds);
    publish_signed(scene, "1", c.version, signer.c_str(), c.signed_at, std::uint64_t{1} << 20);
    if (::testing::Test::HasFatalFailure()) return;
    Run r = run(c.name);
    EXPECT_EQ(r.started, "2.0.0") << r.log;
    EXPECT_EQ(r.state, "2.0.0");
    EXPECT_NE(r.requests.find(statement), std::string::npos) << r.requests;
    EXPECT_FALSE(has_launcher_download(r.requests, 200)) << r.requests;
    EXPECT_EQ(read_file(trusted_keys_path(scene.install_dir())).value_or(""), keys_record);
    EXPECT_NE(r.log.find("decision: start the installed launcher as it is (manifest signed by another key"),
              std::string::npos)
        << r.log;
    // Why, in the line of its own the refused statement leaves.
    const std::string why = "keys: statement not followed: " + std::string(c.why) + ": signed by key " +
                            format_key_id(public_key_file(c.adds).key_id) + "\n";
    EXPECT_NE(r.log.find(why), std::string::npos) << r.log;
  }

  // Nothing the refused statements said stuck: the next key's release
  // installs, and no statement is asked for.
  publish_signed(scene, "2", "4.0.0", LV_E2E_NEXT_STUDIO_KEY, t0 + 4, std::uint64_t{1} << 20);
  if (::testing::Test::HasFatalFailure()) return;
  Run last = run("4.0.0 under the next key");
  EXPECT_EQ(last.state, "4.0.0") << last.log;
  EXPECT_EQ(file_sha256_reference(installed), file_sha256_reference(scene.published_launcher()));
  EXPECT_EQ(last.requests.find("keys.txt"), std::string::npos) << last.requests;
}

// The build without a key never asks for a signature, whether the server
// has one or not, and keeps no signing-time record.
TEST_F(SignedManifests, TheBuildWithoutAKeyNeverFetchesTheSignature) {
  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  ASSERT_TRUE(server.start());
  publish_unsigned(scene, "1", "1.0.0");
  EXPECT_EQ(run_to_exit(scene, LV_E2E_PRELAUNCHER), EXITED_0) << scene.prelauncher_output();
  auto report = scene.wait_for_report();
  ASSERT_TRUE(report.has_value()) << scene.prelauncher_output();
  EXPECT_EQ(report->version, "1.0.0");
  ASSERT_EQ(::unlink(scene.report_path().c_str()), 0);

  // A signature by another key is served beside the next release: ignored.
  publish_unsigned(scene, "2", "2.0.0");
  sign(scene, other_key(), "timestamp:2000");
  EXPECT_EQ(run_to_exit(scene, LV_E2E_PRELAUNCHER), EXITED_0) << scene.prelauncher_output();
  report = scene.wait_for_report();
  ASSERT_TRUE(report.has_value()) << scene.prelauncher_output();
  EXPECT_EQ(report->version, "2.0.0");

  const std::string log = server.access_log();
  EXPECT_TRUE(has_launcher_download(log, 200)) << log;
  EXPECT_EQ(log.find("minisig"), std::string::npos) << log;
  EXPECT_FALSE(path_exists(signature_time_path(scene.install_dir())));
}

}  // namespace
}  // namespace lv::test
