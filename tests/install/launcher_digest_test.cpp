#include "install/launcher_digest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "formats/file_digest.hpp"
#include "formats/launcher_manifest.hpp"
#include "install/install_paths.hpp"
#include "install/local_state.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

const std::string LAUNCHER_BYTES = "#!/bin/sh\necho launcher 1\n";

FileIdentity identity_now(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return identity_of(st);
}

// One install folder with a launcher of LAUNCHER_BYTES recorded as 1.0.
struct Installed {
  TempDir dir;
  std::string launcher = launcher_path(dir.path());
  std::string sha256 = test::sha256_hex(LAUNCHER_BYTES);
  LauncherManifest manifest{.version = "1.0", .sha256 = sha256, .size = LAUNCHER_BYTES.size()};

  // A constructor cannot stop the test: its failures show as the test's own.
  Installed() {
    EXPECT_OK(write_file(launcher, LAUNCHER_BYTES));
    EXPECT_OK(write_file(state_file_path(dir.path()), encode_local_state("1.0")));
    // A record is trusted only when written clearly after the launcher's
    // last change; written in the same clock tick, it would be hashed again.
    EXPECT_OK(wait_until_newer_than(dir.path(), launcher));
  }
};

TEST(LauncherDigestRecord, RoundTripsAndRefusesAnythingElse) {
  const LauncherDigest digest{std::string(64, 'a'),
                              FileIdentity{2049, 131077, 1 << 30, -5, 1765843200123456789}};
  const std::string bytes = encode_launcher_digest(digest);
  EXPECT_EQ(bytes, std::string(64, 'a') + " 2049 131077 1073741824 -5 1765843200123456789\n");
  EXPECT_EQ(decode_launcher_digest(bytes), digest);

  const std::string hex(64, 'a');
  const std::vector<std::string> garbled = {
      "",
      "\n",
      hex + " 1 2 3 4 5",                       // no line end
      hex + " 1 2 3 4\n",                       // a field short
      hex + " 1 2 3 4 5 6\n",                   // a field more
      hex + "  1 2 3 4 5\n",                    // an empty field
      hex + " 1 2 x 4 5\n",                     // not a number
      hex + " -1 2 3 4 5\n",                    // a negative device
      hex + " 1 2 3 4 5\n\n",                   // two lines
      std::string(63, 'a') + " 1 2 3 4 5\n",    // a short digest
      std::string(64, 'A') + " 1 2 3 4 5\n",    // upper case
      std::string(64, 'g') + " 1 2 3 4 5\n",    // not hex
      hex + " 1 2 3 4 99999999999999999999\n",  // out of range
  };
  for (const std::string& record : garbled) {
    SCOPED_TRACE(record);
    EXPECT_FALSE(decode_launcher_digest(record));
  }
}

TEST(InstalledLauncherDigest, HashedOnceThenTakenFromTheRecord) {
  Installed f;
  EXPECT_FALSE(load_launcher_digest(f.dir.path()));
  ASSERT_EQ(installed_launcher_sha256(f.dir.path(), f.sha256), f.sha256);
  const std::optional<LauncherDigest> recorded = load_launcher_digest(f.dir.path());
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->sha256, f.sha256);
  EXPECT_EQ(recorded->identity, identity_now(f.launcher));
  struct stat st{};
  ASSERT_EQ(::stat(launcher_digest_path(f.dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // The record is what stands for an unchanged file: one that says other
  // bytes for this very identity is believed, which shows nothing was read.
  const std::string other(64, 'b');
  ASSERT_TRUE(save_launcher_digest(f.dir.path(), LauncherDigest{other, identity_now(f.launcher)}));
  EXPECT_EQ(installed_launcher_sha256(f.dir.path(), f.sha256), other);
}

TEST(InstalledLauncherDigest, AnythingButAnUnchangedFileIsHashedAgain) {
  struct Case {
    const char* name;
    // Changes the folder after the right record was made.
    void (*change)(const Installed&);
    bool launcher_changed;
  };
  const std::vector<Case> cases = {
      {"record missing",
       [](const Installed& f) { ASSERT_EQ(::unlink(launcher_digest_path(f.dir.path()).c_str()), 0); }, false},
      {"record garbled",
       [](const Installed& f) {
         ASSERT_OK(write_file(launcher_digest_path(f.dir.path()), "garbage 1 2 3\n"));
       },
       false},
      {"record a directory",
       [](const Installed& f) {
         const std::string record = launcher_digest_path(f.dir.path());
         ASSERT_EQ(::unlink(record.c_str()), 0);
         ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);
       },
       false},
      {"one byte changed in place, modification time set back",
       [](const Installed& f) {
         struct stat before{};
         ASSERT_EQ(::stat(f.launcher.c_str(), &before), 0);
         const int fd = ::open(f.launcher.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "2", 1, static_cast<off_t>(LAUNCHER_BYTES.size() - 2)), 1);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ASSERT_EQ(::close(fd), 0);
         struct stat after{};
         ASSERT_EQ(::stat(f.launcher.c_str(), &after), 0);
         ASSERT_EQ(after.st_size, before.st_size);
         ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
         ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
       },
       true},
      {"replaced by another file of the same size",
       [](const Installed& f) {
         std::string bytes = LAUNCHER_BYTES;
         bytes[bytes.size() - 2] = '3';
         const std::string other = f.dir.file("other");
         ASSERT_OK(write_file(other, bytes));
         ASSERT_EQ(::rename(other.c_str(), f.launcher.c_str()), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed f;
    ASSERT_TRUE(record_installed_launcher(f.dir.path(), f.sha256));
    c.change(f);
    const std::string now = test::file_sha256_reference(f.launcher);
    ASSERT_EQ(now != f.sha256, c.launcher_changed);
    EXPECT_EQ(installed_launcher_sha256(f.dir.path(), f.sha256), now);
    EXPECT_EQ(launcher_needs_update(f.dir.path(), f.manifest), c.launcher_changed);
    // A launcher that is not the one offered leaves no record that vouches
    // for it; the right one is recorded again.
    const std::optional<LauncherDigest> recorded = load_launcher_digest(f.dir.path());
    if (c.launcher_changed) {
      EXPECT_TRUE(!recorded || recorded->sha256 != now);
    } else if (std::string(c.name) != "record a directory") {
      ASSERT_TRUE(recorded);
      EXPECT_EQ(*recorded, (LauncherDigest{f.sha256, identity_now(f.launcher)}));
    }
  }
}

TEST(InstalledLauncherDigest, NoRegularFileToReadIsAnOsError) {
  TempDir dir;
  EXPECT_TRUE(is_os_error(installed_launcher_sha256(dir.path(), std::string(64, 'a')).error(), ENOENT));
  ASSERT_EQ(::mkdir(launcher_path(dir.path()).c_str(), 0700), 0);
  EXPECT_TRUE(is_os_error(installed_launcher_sha256(dir.path(), std::string(64, 'a')).error(), EISDIR));
  EXPECT_FALSE(record_installed_launcher(dir.path(), std::string(64, 'a')));
  EXPECT_FALSE(load_launcher_digest(dir.path()));
}

}  // namespace
}  // namespace lv::test
