// An install directory on a small tmpfs of its own: full (no blocks, no
// inodes) and read-only. Each update fails with the system's message and
// leaves the installed launcher and its state as they were (a download that
// did not fit is removed, so the disk does not stay full); a current
// launcher still starts from a read-only directory; once the file system has
// room or is writable again, the next run completes the update. Needs root
// (mount); skipped where mounting is not permitted.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <variant>

#include "support/update_run_fixture.hpp"

namespace lv::test {
namespace {

// A tmpfs mounted on a directory for the life of the object; unmounted on
// every path out of the test, also after a failed assertion.
class TmpfsMount {
 public:
  TmpfsMount(std::string dir, const std::string& options) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      error_ = "mounting a tmpfs needs root";
      return;
    }
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::string("mount not permitted here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~TmpfsMount() {
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) {
      ::umount2(dir_.c_str(), MNT_DETACH);  // busy (a launcher still in it): detach
    }
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& error() const { return error_; }

  // Changes the mount's options in place (read-only, size), keeping its files.
  [[nodiscard]] bool remount(unsigned long flags, const std::string& options) {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | flags, options.c_str()) == 0;
  }

 private:
  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

bool ends_in_failure(const Outcome& out, const std::string& message) {
  const auto* failed = std::get_if<Failed>(&out.final_status);
  return failed != nullptr && failed->message == message && out.launched == 0;
}

class FileSystems : public ::testing::Test {};

TEST_F(FileSystems, FullFileSystemFailsClearlyAndLosesNothing) {
  struct Case {
    const char* name;
    const char* options;        // the full file system
    std::size_t launcher_size;  // what the server offers
  };
  const Case cases[] = {
      // The download outgrows the space left: a write fails part-way.
      {"no blocks left", "size=256k,mode=0755", 1024 * 1024},
      // Room for data, but no inode for lv-launcher.tmp (the root directory,
      // the launcher and the state file take the three there are).
      {"no inodes left", "size=4m,nr_inodes=3,mode=0755", 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    TmpfsMount disk(f.install_dir, c.options);
    if (!disk.mounted()) {
      GTEST_SKIP() << disk.error();
    }
    f.body = padded_launcher("2.0", c.launcher_size);
    f.manifest = LauncherManifest{"2.0", sha256_hex(f.body), f.body.size()};
    f.start_server();
    f.install(OLD_LAUNCHER, "1.0");

    const Outcome out = f.run();
    EXPECT_TRUE(ends_in_failure(out, "Download failed: No space left on device (os error 28)"))
        << ::testing::PrintToString(out.final_status);
    EXPECT_EQ(read_file(f.launcher()), OLD_LAUNCHER);
    EXPECT_EQ(file_mode(f.launcher()), 0755U);
    EXPECT_EQ(read_file(f.state()), state_bytes("1.0"));
    EXPECT_FALSE(path_exists(f.old()));
    // The part that did not fit is gone: the disk is not left full.
    EXPECT_FALSE(path_exists(f.tmp()));
    struct statvfs fs{};
    ASSERT_EQ(::statvfs(f.install_dir.c_str(), &fs), 0);
    EXPECT_GT(fs.f_bfree, 0U);

    // Room again: the next run replaces the launcher.
    ASSERT_TRUE(disk.remount(0, "size=16m,nr_inodes=64")) << std::strerror(errno);
    const Outcome next = f.run();
    EXPECT_TRUE(std::holds_alternative<Launching>(next.final_status))
        << ::testing::PrintToString(next.final_status);
    EXPECT_EQ(next.launched, 1);
    EXPECT_EQ(read_file(f.launcher()), f.body);
    EXPECT_EQ(file_mode(f.launcher()), 0755U);
    EXPECT_EQ(read_file(f.state()), state_bytes("2.0"));
    EXPECT_FALSE(path_exists(f.tmp()));
    EXPECT_FALSE(path_exists(f.old()));
  }
}

TEST_F(FileSystems, ReadOnlyFileSystem) {
  struct Case {
    const char* name;
    bool installed;  // a launcher was installed before
    bool current;    // ... and it is the one the server offers
  };
  const Case cases[] = {
      {"no launcher", false, false},
      {"old launcher", true, false},
      {"current launcher", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    TmpfsMount disk(f.install_dir, "size=4m,mode=0755");
    if (!disk.mounted()) {
      GTEST_SKIP() << disk.error();
    }
    f.start_server();
    if (c.installed) {
      f.install(c.current ? f.body : OLD_LAUNCHER, c.current ? "2.0" : "1.0");
    }
    const std::string before_launcher = c.installed ? read_file(f.launcher()).value_or("") : "";
    const std::string before_state = c.installed ? read_file(f.state()).value_or("") : "";
    ASSERT_TRUE(disk.remount(MS_RDONLY, "")) << std::strerror(errno);

    const Outcome out = f.run();
    if (c.current) {
      // Nothing to write: the installed launcher starts as it is.
      EXPECT_TRUE(std::holds_alternative<Launching>(out.final_status))
          << ::testing::PrintToString(out.final_status);
      EXPECT_EQ(out.launched, 1);
      EXPECT_EQ(f.server->paths().size(), 1U);  // the manifest only
    } else {
      EXPECT_TRUE(ends_in_failure(out, "Download failed: Read-only file system (os error 30)"))
          << ::testing::PrintToString(out.final_status);
    }
    if (c.installed) {
      EXPECT_EQ(read_file(f.launcher()), before_launcher);
      EXPECT_EQ(file_mode(f.launcher()), 0755U);
      EXPECT_EQ(read_file(f.state()), before_state);
    }
    EXPECT_FALSE(path_exists(f.tmp()));

    // Writable again: the next run ends with the offered launcher started.
    ASSERT_TRUE(disk.remount(0, "")) << std::strerror(errno);
    const Outcome next = f.run();
    EXPECT_EQ(next.launched, 1) << ::testing::PrintToString(next.final_status);
    EXPECT_EQ(read_file(f.launcher()), f.body);
    EXPECT_EQ(read_file(f.state()), state_bytes("2.0"));
  }
}

}  // namespace
}  // namespace lv::test
