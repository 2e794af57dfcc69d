// An install directory only the player can write: one with group or other
// write loses those bits before anything in it is read or started (and the
// log says so), a launcher another user put there is never started, a
// directory owned by another user is refused with one line, and a parent
// another user can write is logged as a warning. Run as root with a second
// uid standing for the other user; skipped without root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <variant>

#include "install/install_paths.hpp"
#include "support/update_run_fixture.hpp"

namespace lv::test {
namespace {

constexpr uid_t OTHER_USER = 65534;  // nobody

mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string log_of(const UpdateRun& f) {
  return read_file(event_log_path(f.install_dir)).value_or("");
}

class DirectoryModes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "another user's files need root to make";
    }
  }
};

TEST_F(DirectoryModes, AWritableDirectoryIsTightenedBeforeItsLauncherIsRead) {
  struct Case {
    const char* name;
    mode_t mode;
    mode_t after;
    const char* logged;
  };
  const Case cases[] = {
      {"0777", 0777, 0755, "install directory: mode 0777 changed to 0755 (other users could write to it)"},
      {"0770", 0770, 0750, "install directory: mode 0770 changed to 0750 (other users could write to it)"},
      {"0702", 0702, 0700, "install directory: mode 0702 changed to 0700 (other users could write to it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    f.install(f.body, "2.0");
    ASSERT_EQ(::chmod(f.install_dir.c_str(), c.mode), 0);
    f.start_server();

    const Outcome out = f.run();

    EXPECT_EQ(out.launched, 1);
    EXPECT_EQ(mode_of(f.install_dir), c.after);
    EXPECT_NE(log_of(f).find(c.logged), std::string::npos) << log_of(f);
  }
}

TEST_F(DirectoryModes, ALauncherAnotherUserPutThereIsNeverStarted) {
  // The directory let anyone write; someone else's launcher is in it, and
  // the server cannot be reached, so nothing replaces it first.
  UpdateRun f;
  f.prepare();
  f.install(OLD_LAUNCHER, "1.0");
  ASSERT_EQ(::chown(f.launcher().c_str(), OTHER_USER, OTHER_USER), 0);
  ASSERT_EQ(::chmod(f.install_dir.c_str(), 0777), 0);
  WorkerSettings s = f.settings();
  s.server.base_url = f.unreachable_base;

  const Outcome out = f.run(s);

  EXPECT_EQ(out.launched, 0);
  EXPECT_FALSE(path_exists(f.launcher()));
  EXPECT_EQ(mode_of(f.install_dir), 0755U);
  EXPECT_NE(log_of(f).find("install directory: removed a launcher that uid 65534 put there"),
            std::string::npos)
      << log_of(f);
}

TEST_F(DirectoryModes, ADirectoryOwnedByAnotherUserIsRefused) {
  UpdateRun f;
  f.prepare();
  f.install(f.body, "2.0");
  ASSERT_EQ(::chown(f.install_dir.c_str(), OTHER_USER, OTHER_USER), 0);
  f.start_server();

  const Outcome out = f.run();

  EXPECT_EQ(out.launched, 0);
  EXPECT_EQ(out.final_status, UpdateStatus(Failed{"Install directory " + f.install_dir +
                                                  " belongs to another user (uid 65534)"}));
  // Nothing was asked of the server, and nothing written into the directory.
  EXPECT_TRUE(f.server->paths().empty());
  EXPECT_FALSE(path_exists(event_log_path(f.install_dir)));
  EXPECT_EQ(mode_of(f.install_dir), 0755U);
}

TEST_F(DirectoryModes, AParentOthersCanWriteIsLoggedAsAWarning) {
  UpdateRun f;
  f.prepare();
  f.install(f.body, "2.0");
  ASSERT_EQ(::chmod(f.home.path().c_str(), 0777), 0);
  f.start_server();

  const Outcome out = f.run();
  ASSERT_EQ(::chmod(f.home.path().c_str(), 0700), 0);

  EXPECT_EQ(out.launched, 1);
  EXPECT_NE(log_of(f).find("warning: other users can write to " + f.home.path() +
                           ", and could replace the install directory"),
            std::string::npos)
      << log_of(f);
}

}  // namespace
}  // namespace lv::test
