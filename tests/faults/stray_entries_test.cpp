// Whatever a crash, another program or the player left at one of our names
// in the install directory never locks the player out: every temporary, old
// copy and record name holding a file, a link (dangling, or to a file of the
// user's outside), a FIFO, a directory with a file in it or a UNIX socket,
// in a build with and without a signing key, with an update due and with
// the launcher current, under a manifest that stages its own release (so
// the player id is read or made every time). Each run ends promptly with the launcher started and
// the right version installed, and nothing outside the install directory
// changes. Also: a state file far too large to read, and a umask that would
// leave everything world-writable.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/install_paths.hpp"
#include "install/launcher_digest.hpp"
#include "support/fault_tracing.hpp"
#include "support/files.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_dir.hpp"
#include "support/update_run_fixture.hpp"

namespace lv::test {
namespace {

enum class Entry { REGULAR_FILE, DANGLING_LINK, LINK_OUTSIDE, FIFO, DIRECTORY_WITH_FILE, SOCKET };

struct EntryCase {
  Entry entry;
  const char* name;
};

constexpr EntryCase ENTRIES[] = {
    {Entry::REGULAR_FILE, "a regular file"},
    {Entry::DANGLING_LINK, "a dangling link"},
    {Entry::LINK_OUTSIDE, "a link to a file outside"},
    {Entry::FIFO, "a FIFO"},
    {Entry::DIRECTORY_WITH_FILE, "a directory with a file inside"},
    {Entry::SOCKET, "a UNIX socket"},
};

constexpr std::string_view OUR_NAMES[] = {
    LAUNCHER_TMP_NAME,        LAUNCHER_OLD_NAME,       STATE_FILE_NAME,           STATE_FILE_TMP_NAME,
    SIGNATURE_TIME_FILE_NAME, SIGNATURE_TIME_TMP_NAME, LAUNCHER_DIGEST_FILE_NAME, LAUNCHER_DIGEST_TMP_NAME,
    TRUSTED_KEYS_FILE_NAME,   TRUSTED_KEYS_TMP_NAME,   PLAYER_ID_FILE_NAME,       PLAYER_ID_TMP_NAME,
};

constexpr std::uint64_t SIGNED_AT = 1765000000;

// Puts `entry` at `path`, replacing what the arrangement put there.
void make_entry(Entry entry, const std::string& path, const std::string& outside_file) {
  ASSERT_OK(remove_if_present(path));
  switch (entry) {
    case Entry::REGULAR_FILE:
      ASSERT_OK(lv::test::write_file(path, "left here by someone\n"));
      break;
    case Entry::DANGLING_LINK:
      ASSERT_EQ(::symlink((path + ".nowhere").c_str(), path.c_str()), 0);
      break;
    case Entry::LINK_OUTSIDE:
      ASSERT_EQ(::symlink(outside_file.c_str(), path.c_str()), 0);
      break;
    case Entry::FIFO:
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      break;
    case Entry::DIRECTORY_WITH_FILE:
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
      ASSERT_OK(lv::test::write_file(path + "/inside", "a file inside"));
      break;
    case Entry::SOCKET: {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof addr.sun_path);
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      ::close(fd);
      ASSERT_EQ(bound, 0) << std::strerror(errno);
      break;
    }
  }
}

// A file outside the install directory, and a record of how it looks.
struct Outside {
  std::string dir;
  std::string file;
  [[nodiscard]] std::string picture() const {
    struct stat st{};
    ::lstat(file.c_str(), &st);
    return lv::test::read_file(file).value_or("(unreadable)") + " mode " +
           std::to_string(st.st_mode & 07777) + " entries " + std::to_string(lv::test::list_dir(dir).size());
  }
};

class StrayEntries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new lv::test::TempDir("lv-stray-keys");
    ASSERT_FALSE(std::string(LV_MINISIGN).empty()) << "the minisign tool was not found when configuring";
    const std::string pub = *keys_ / "studio.pub";
    const std::string key = *keys_ / "studio.key";
    ASSERT_OK(make_minisign_key_pair(LV_MINISIGN, pub, key));
    public_key_ = new std::string(lv::test::read_file(pub).value_or(""));
    // Every case serves the same manifest, signed once here. It stages the
    // same release at half the players, so every run reads (or makes) the
    // player id, and installs the same launcher either way.
    UpdateRun probe;
    probe.prepare();
    probe.manifest.staged =
        StagedRelease{probe.manifest.version, probe.manifest.sha256, probe.manifest.size, 50};
    manifest_text_ = new std::string(probe.manifest_json());
    const std::string manifest = *keys_ / "manifest.json";
    ASSERT_OK(lv::test::write_file(manifest, *manifest_text_));
    auto signed_run = lv::test::run_process(
        lv::test::command({LV_MINISIGN, "-S", "-s", key, "-m", manifest, "-x", manifest + ".minisig", "-t",
                           "timestamp:" + std::to_string(SIGNED_AT)}));
    ASSERT_TRUE(signed_run.has_value() && signed_run->exit.exit_code == 0);
    signature_ = new std::string(lv::test::read_file(manifest + ".minisig").value_or(""));
  }
  static void TearDownTestSuite() {
    delete signature_;
    delete manifest_text_;
    delete public_key_;
    delete keys_;
  }

  // A server for one build: with the signature served when `signed_build`.
  static void serve(UpdateRun& f, bool signed_build) {
    f.prepare();
    f.manifest_text = *manifest_text_;
    if (signed_build) {
      f.signature = *signature_;
      f.signature_status = 200;
    }
    f.start_server();
  }

  static std::vector<std::string> update_args(const UpdateRun& f, bool signed_build) {
    std::vector<std::string> args = {UPDATE_ONCE_PATH, f.install_dir, f.base_url(), shared_pki().ca_file};
    if (signed_build) {
      args.push_back(*public_key_);
    }
    return args;
  }

  static lv::test::TempDir* keys_;
  static std::string* public_key_;
  static std::string* manifest_text_;
  static std::string* signature_;
};

lv::test::TempDir* StrayEntries::keys_ = nullptr;
std::string* StrayEntries::public_key_ = nullptr;
std::string* StrayEntries::manifest_text_ = nullptr;
std::string* StrayEntries::signature_ = nullptr;

TEST_F(StrayEntries, NoneLocksThePlayerOutOrReachesOutside) {
  int case_number = 0;
  for (const bool signed_build : {false, true}) {
    UpdateRun f;
    serve(f, signed_build);
    for (const bool current : {false, true}) {
      for (const std::string_view name : OUR_NAMES) {
        for (const EntryCase& e : ENTRIES) {
          SCOPED_TRACE(std::string(e.name) + " at " + std::string(name) +
                       (signed_build ? ", signed build" : ", unsigned build") +
                       (current ? ", launcher current" : ", update due"));
          // A fresh install directory and outside folder for each case.
          const std::string root = f.home / ("case-" + std::to_string(++case_number));
          ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
          f.install_dir = root + "/lumenvale";
          ASSERT_EQ(::mkdir(f.install_dir.c_str(), 0700), 0);
          const Outside outside{root + "/outside", root + "/outside/notes.txt"};
          ASSERT_EQ(::mkdir(outside.dir.c_str(), 0700), 0);
          ASSERT_OK(lv::test::write_file(outside.file, "the user's own notes", 0600));
          if (current) {
            f.install(f.body, "2.0");
          } else {
            f.install(OLD_LAUNCHER, "1.0");
          }
          make_entry(e.entry, join_path(f.install_dir, name), outside.file);
          if (HasFatalFailure()) {
            return;
          }
          const std::string outside_before = outside.picture();

          const ProcessOutput end =
              run_to_end(update_args(f, signed_build), without_proxies(), std::chrono::seconds(20));

          EXPECT_TRUE(end.exited(0)) << describe(end.exit) << ": " << end.err;
          EXPECT_EQ(read_file(f.launcher()), f.body);
          EXPECT_EQ(file_mode(f.launcher()), 0755U);
          EXPECT_EQ(read_file(f.state()), state_bytes("2.0"));
          if (signed_build) {
            EXPECT_EQ(read_file(signature_time_path(f.install_dir)),
                      std::to_string(SIGNED_AT) + " " + sha256_hex(*manifest_text_) + "\n");
          }
          // The launcher's digest is on record for the next start, whatever
          // was in the record's way.
          const std::optional<LauncherDigest> recorded = load_launcher_digest(f.install_dir);
          EXPECT_TRUE(recorded && recorded->sha256 == sha256_hex(f.body));
          // The player id is a record of ours again, whatever stood at its name.
          struct stat id_st{};
          EXPECT_EQ(::lstat(player_id_path(f.install_dir).c_str(), &id_st), 0);
          EXPECT_TRUE(S_ISREG(id_st.st_mode) && id_st.st_size == 33 && (id_st.st_mode & 07777) == 0600);
          EXPECT_FALSE(path_exists(player_id_tmp_path(f.install_dir)));
          EXPECT_EQ(outside.picture(), outside_before);
        }
      }
    }
  }
}

// An 8 GiB state file read whole ended the worker with bad_alloc and left the
// window on "Checking for updates..." for good. A record that large is not
// ours: it reads as absent, the update goes ahead and the launcher starts,
// within an address space far smaller than the file.
TEST_F(StrayEntries, AHugeStateFileIsNotReadAndTheLauncherStarts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the cap allows";
#else
  if (!have_program("/usr/bin/prlimit")) {
    GTEST_SKIP() << "prlimit is not installed (util-linux)";
  }
  UpdateRun f;
  serve(f, false);
  f.install(OLD_LAUNCHER, "1.0");
  ASSERT_EQ(::truncate(f.state().c_str(), off_t{4} << 30), 0);
  constexpr long long ADDRESS_SPACE_CAP = 1LL << 30;
  std::vector<std::string> args = {"/usr/bin/prlimit", "--as=" + std::to_string(ADDRESS_SPACE_CAP)};
  for (const std::string& a : update_args(f, false)) {
    args.push_back(a);
  }
  const ProcessOutput end = run_to_end(args, without_proxies(), std::chrono::seconds(20));
  EXPECT_TRUE(end.exited(0)) << describe(end.exit) << ": " << end.err;
  EXPECT_EQ(read_file(f.launcher()), f.body);
  EXPECT_EQ(read_file(f.state()), state_bytes("2.0"));
#endif
}

// With umask 000 every file and directory would be writable by other local
// users, who could then swap the launcher the player runs. What the update
// writes is the player's alone: the records 0600, the launcher 0755.
TEST_F(StrayEntries, NothingWrittenIsWritableByOthersWhateverTheUmask) {
  UpdateRun f;
  serve(f, true);
  f.install(OLD_LAUNCHER, "1.0");
  const mode_t old_mask = ::umask(0);
  const ProcessOutput end = run_to_end(update_args(f, true), without_proxies(), std::chrono::seconds(20));
  ::umask(old_mask);
  ASSERT_TRUE(end.exited(0)) << end.err;
  EXPECT_EQ(file_mode(f.launcher()), 0755U);
  EXPECT_EQ(file_mode(f.state()), 0600U);
  EXPECT_EQ(file_mode(signature_time_path(f.install_dir)), 0600U);
  for (const std::string& name : lv::test::list_dir(f.install_dir)) {
    EXPECT_EQ(file_mode(join_path(f.install_dir, name)) & 0022, 0U) << name;
  }
}

}  // namespace
}  // namespace lv::test
