// The launcher's digest record on a file system with one-second timestamps
// (ext4 made with 128-byte inodes, loop-mounted): a launcher changed in the
// same second as the record was written keeps the identity the record holds,
// so only the record's own timestamp can tell. It is hashed again then; a
// record written a second after the launcher's last change still spares the
// hash. Needs root (mkfs, mount); skipped without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "install/install_paths.hpp"
#include "install/launcher_digest.hpp"
#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

// An ext4 file system with 128-byte inodes (no room for nanoseconds) in a
// file, loop-mounted for the life of the object.
class CoarseExt4 {
 public:
  explicit CoarseExt4(const std::string& dir) : image_(dir + "/coarse.img"), mount_point_(dir + "/mnt") {
    if (::geteuid() != 0) {
      error_ = "making and mounting a file system needs root";
      return;
    }
    if (::mkdir(mount_point_.c_str(), 0700) != 0 || !write_file(image_, std::string(), 0600) ||
        ::truncate(image_.c_str(), 16 << 20) != 0) {
      error_ = "cannot make the image file";
      return;
    }
    const ProcessOutput made = run_to_end({"mkfs.ext4", "-q", "-F", "-I", "128", image_});
    if (!made.exited(0)) {
      error_ = "mkfs.ext4 failed: " + made.err;
      return;
    }
    const ProcessOutput mounted = run_to_end({"mount", "-o", "loop", image_, mount_point_});
    if (!mounted.exited(0)) {
      error_ = "loop mount not permitted here: " + mounted.err;
      return;
    }
    mounted_ = true;
  }
  ~CoarseExt4() {
    if (mounted_ && ::umount2(mount_point_.c_str(), 0) != 0) {
      ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
  }
  CoarseExt4(const CoarseExt4&) = delete;
  CoarseExt4& operator=(const CoarseExt4&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& path() const { return mount_point_; }

 private:
  std::string image_;
  std::string mount_point_;
  std::string error_;
  bool mounted_ = false;
};

struct stat stat_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Rewrites the file's bytes in place: same inode, same size.
void overwrite_in_place(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Waits until the file system's clock has passed the second `st` was stamped
// in. Its clock is the kernel's coarse one, a tick or so behind the system
// clock: the margin covers that.
void wait_past_second_of(const struct stat& st) {
  while (std::chrono::system_clock::now() <
         std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec + 1)) +
             std::chrono::milliseconds(100)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(CoarseTimestamps, ARecordVouchesOnlyForALauncherThatChangedBeforeItsSecond) {
  TempDir dir;
  CoarseExt4 fs(dir.path());
  if (!fs.mounted()) {
    GTEST_SKIP() << fs.error();
  }
  const std::string install_dir = fs.path() + "/lumenvale";
  ASSERT_EQ(::mkdir(install_dir.c_str(), 0700), 0);
  const std::string launcher = launcher_path(install_dir);
  const std::string before(4096, 'a');
  const std::string after(4096, 'b');
  // A digest no file has: returned only when the record is trusted unread.
  const std::string vouched(64, 'f');

  // Changed in the same second as the record was written: the in-place edit
  // keeps inode, size and both (whole-second) times. Tried again in the rare
  // case the sequence straddles a second boundary.
  bool same_second = false;
  for (int tries = 0; tries < 5 && !same_second; ++tries) {
    ASSERT_OK(write_file(launcher, before, 0755));
    const struct stat written = stat_of(launcher);
    ASSERT_EQ(written.st_ctim.tv_nsec, 0) << "not a file system with one-second timestamps";
    wait_past_second_of(written);
    ASSERT_OK(write_file(launcher, before, 0755));
    ASSERT_TRUE(save_launcher_digest(install_dir, LauncherDigest{vouched, identity_of(stat_of(launcher))}));
    const FileIdentity recorded = identity_of(stat_of(launcher));
    overwrite_in_place(launcher, after);
    const struct stat edited = stat_of(launcher);
    same_second = identity_of(edited) == recorded &&
                  stat_of(launcher_digest_path(install_dir)).st_mtim.tv_sec == edited.st_ctim.tv_sec;
  }
  ASSERT_TRUE(same_second) << "could not edit the launcher within the record's second";
  EXPECT_EQ(installed_launcher_sha256(install_dir, sha256_hex(after)), sha256_hex(after));

  // A record written a second after the launcher's last change stands for it.
  ASSERT_OK(write_file(launcher, after, 0755));
  wait_past_second_of(stat_of(launcher));
  ASSERT_TRUE(save_launcher_digest(install_dir, LauncherDigest{vouched, identity_of(stat_of(launcher))}));
  EXPECT_EQ(installed_launcher_sha256(install_dir, sha256_hex(after)), vouched);
}

}  // namespace
}  // namespace lv::test
