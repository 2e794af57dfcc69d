/*
 * Tests how install paths are built and resolved. It covers joining, the fixed file names inside
 * the install directory, choosing the data directory from the environment and the password
 * database, creating it with private modes, reporting OS errors the way mkdir -p does, and looking
 * up the real password database. fake_sources turns a map and an optional home into a HomeSources,
 * so resolve_install_dir can be driven without touching the process environment. Resolution
 * creates real directories, so every case uses its own subdirectory of a TempDir. The
 * password-database test checks only the current user unless it runs as root.
 */
#include "install/install_paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

namespace fs = std::filesystem;

// The getenv lambda owns the moved-in map, so it stays valid after this returns. A name missing
// from the map reads as unset (nullopt), which is not the same as present but empty.
HomeSources fake_sources(std::map<std::string, std::string> env, std::optional<std::string> pw_home) {
  return HomeSources{
      .getenv = [env = std::move(env)](const char* name) -> std::optional<std::string> {
        if (auto it = env.find(name); it != env.end()) {
          return it->second;
        }
        return std::nullopt;
      },
      .password_home = [pw_home] { return pw_home; },
  };
}

TEST(InstallPaths, JoinNeverDoublesASlash) {
  struct Case {
    const char* base;
    const char* name;
    const char* joined;
  };
  // A trailing slash on the base is absorbed, the root "/" gives "/.local/share" with a single
  // slash, and a relative base stays relative.
  const Case cases[] = {
      {"/home/u", ".local/share", "/home/u/.local/share"},
      {"/home/u/", ".local/share", "/home/u/.local/share"},
      {"/", ".local/share", "/.local/share"},
      {"u", ".local/share", "u/.local/share"},
      {"/data/", "lumenvale", "/data/lumenvale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(join_path(c.base, c.name), c.joined);
  }
}

TEST(InstallPaths, DerivedFilesLieDirectlyInTheInstallDirectory) {
  const std::string dir = "/home/u/.local/share/lumenvale";
  EXPECT_EQ(launcher_path(dir), dir + "/lv-launcher");
  EXPECT_EQ(launcher_tmp_path(dir), dir + "/lv-launcher.tmp");
  EXPECT_EQ(launcher_old_path(dir), dir + "/lv-launcher.old");
  EXPECT_EQ(state_file_path(dir), dir + "/prelauncher_state.json");
  EXPECT_EQ(state_file_tmp_path(dir), dir + "/prelauncher_state.json.tmp");
  // Non-UTF-8 bytes pass through untouched.
  const std::string raw = "/home/\xff\xfe";
  // The bytes 0xff 0xfe are not valid UTF-8; they must reach the result unchanged rather than be
  // replaced.
  EXPECT_EQ(launcher_path(raw), raw + "/lv-launcher");
  EXPECT_EQ(install_dir_name("Lumenvale"), "lumenvale");
  // The directory name is lowercased, and whitespace is dropped, runs of spaces and tabs alike.
  EXPECT_EQ(install_dir_name("Lumen  Vale\tOnline"), "lumenvaleonline");
}

TEST(InstallPaths, ResolvesFromHomePasswordDatabaseAndDataHome) {
  TempDir tmp;
  const std::string t = tmp.path();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> pw_home;
    std::string expected;  // empty: expect failure
  };
  // A usable XDG_DATA_HOME must be absolute and non-empty; a relative or empty one falls back to
  // HOME/.local/share. An empty or unset HOME falls back to the password database. No home from
  // either source fails, even when XDG_DATA_HOME is absolute, and so does an empty
  // password-database home.
  const Case cases[] = {
      {"home", {{"HOME", t + "/h1"}}, std::nullopt, t + "/h1/.local/share/lumenvale"},
      {"home with trailing slash", {{"HOME", t + "/h2/"}}, std::nullopt, t + "/h2/.local/share/lumenvale"},
      {"empty home asks the password database", {{"HOME", ""}}, t + "/pw", t + "/pw/.local/share/lumenvale"},
      {"unset home asks the password database", {}, t + "/pw", t + "/pw/.local/share/lumenvale"},
      {"absolute data home",
       {{"HOME", t + "/h3"}, {"XDG_DATA_HOME", t + "/data"}},
       std::nullopt,
       t + "/data/lumenvale"},
      {"data home with trailing slash",
       {{"HOME", t + "/h3"}, {"XDG_DATA_HOME", t + "/data2/"}},
       std::nullopt,
       t + "/data2/lumenvale"},
      {"relative data home is ignored",
       {{"HOME", t + "/h4"}, {"XDG_DATA_HOME", "data"}},
       std::nullopt,
       t + "/h4/.local/share/lumenvale"},
      {"empty data home is ignored",
       {{"HOME", t + "/h5"}, {"XDG_DATA_HOME", ""}},
       std::nullopt,
       t + "/h5/.local/share/lumenvale"},
      {"no home at all", {{"XDG_DATA_HOME", t + "/data"}}, std::nullopt, ""},
      {"password entry with empty home", {{"HOME", ""}}, std::string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_install_dir(fake_sources(c.env, c.pw_home));
    if (c.expected.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, "Cannot determine home directory");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->install_dir, c.expected);
      // Resolution also creates the directory, so success is checked on disk as well as in the
      // returned value.
      EXPECT_TRUE(fs::is_directory(c.expected));
    }
  }
}

TEST(InstallPaths, RelativeHomeGivesARelativeDirectoryUnderTheWorkingDirectory) {
  TempDir tmp;
  const auto old_cwd = fs::current_path();
  // The working directory is process-wide, so it is changed only around the call and restored
  // before any assertion that could end the test early.
  fs::current_path(tmp.path());
  auto got = resolve_install_dir(fake_sources({{"HOME", "u"}}, std::nullopt));
  // Checked before the working directory is restored, because the relative path only makes sense
  // from the temporary directory.
  const bool made = fs::is_directory(tmp.path() + "/u/.local/share/lumenvale");
  fs::current_path(old_cwd);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->install_dir, "u/.local/share/lumenvale");
  EXPECT_TRUE(made);
}

// The directories we make hold what the player runs: another local user who
// could write in them could swap the launcher. Whatever the umask (000 would
// give 0777, 0277 a directory we could not write in), each is 0700.
TEST(InstallPaths, CreatesPrivateDirectoriesWhateverTheUmaskAndReusesAnExistingOneUnchanged) {
  TempDir tmp;
  // A umask of 0 would normally leave 0777, and 0277 would drop the owner's write bit. Each newly
  // made level, including the data home's parent, must still be exactly 0700.
  for (const mode_t mask : {mode_t{0}, mode_t{027}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    // to_string prints the mask in decimal, so 027 names the directory "m23" and 0277 names it
    // "m191".
    const std::string data_home = tmp.path() + "/m" + std::to_string(mask) + "/b";
    // umask is process-wide; it is restored straight after the call and before any ASSERT can
    // return.
    const mode_t old_mask = umask(mask);
    auto made = resolve_install_dir(fake_sources({{"XDG_DATA_HOME", data_home}, {"HOME", "/x"}}, {}));
    umask(old_mask);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    for (const std::string& dir : {made->install_dir, data_home, tmp.path() + "/m" + std::to_string(mask)}) {
      struct stat st{};
      ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
      EXPECT_EQ(st.st_mode & 07777, 0700U) << dir;
    }
  }
  // An existing directory is the user's choice and keeps its mode.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  // With umask 027 the pre-existing 0755 temporary directory would change if creation touched
  // existing levels; it must stay 0755.
  const mode_t old_mask = umask(027);
  auto first =
      resolve_install_dir(fake_sources({{"XDG_DATA_HOME", tmp.path() + "/a/b"}, {"HOME", "/x"}}, {}));
  umask(old_mask);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  struct stat st{};
  ASSERT_EQ(stat(tmp.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755U);

  // A second resolution of an install directory the user set to 0750 must reuse it without
  // changing its mode.
  ASSERT_EQ(chmod(first->install_dir.c_str(), 0750), 0);
  auto again =
      resolve_install_dir(fake_sources({{"XDG_DATA_HOME", tmp.path() + "/a/b"}, {"HOME", "/x"}}, {}));
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(stat(again->install_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750U);
}

TEST(InstallPaths, AFileInTheWayIsTheOsErrorAsMkdirPReportsIt) {
  TempDir tmp;
  const std::string t = tmp.path();
  struct Case {
    const char* name;
    std::string file;       // a regular file made first
    std::string data_home;  // XDG_DATA_HOME
    const char* message;
  };
  // A regular file at the install directory itself gives EEXIST (17). A file at the data home or
  // at any ancestor gives ENOTDIR (20). Messages follow the form "<strerror> (os error N)".
  const Case cases[] = {
      {"the install directory itself", t + "/d1/lumenvale", t + "/d1", "File exists (os error 17)"},
      {"the data home", t + "/d2", t + "/d2", "Not a directory (os error 20)"},
      {"an ancestor of the data home", t + "/file", t + "/file/sub", "Not a directory (os error 20)"},
      {"an ancestor further up", t + "/far", t + "/far/a/b/c", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file's parent is created first, so fopen with "w" can make an empty regular file there.
    fs::create_directories(fs::path(c.file).parent_path());
    std::FILE* f = std::fopen(c.file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    auto got = resolve_install_dir(fake_sources({{"HOME", "/x"}, {"XDG_DATA_HOME", c.data_home}}, {}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
  }
  // A symbolic link to nowhere on the way: mkdir -p reports the EEXIST too.
  ASSERT_EQ(symlink((t + "/nowhere").c_str(), (t + "/dangling").c_str()), 0);
  // The dangling link exists as a name but is not a directory, and mkdir through it cannot
  // succeed, so the error is EEXIST rather than ENOTDIR.
  auto got = resolve_install_dir(fake_sources({{"HOME", "/x"}, {"XDG_DATA_HOME", t + "/dangling/sub"}}, {}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "File exists (os error 17)");
}

TEST(InstallPaths, CreateDirAllTakesAnySpellingOfThePathAndRacingCreators) {
  TempDir tmp;
  const std::string t = tmp.path();
  struct Case {
    std::string path;
    std::string made;  // the directory that must exist afterwards
  };
  // Doubled slashes, a trailing slash, "." and ".." must all succeed; "h/../i" leaves t/i as a
  // directory. An existing path and the empty string both succeed.
  const Case cases[] = {
      {t + "/a//b///c", t + "/a/b/c"},
      {t + "/d/e/", t + "/d/e"},
      {t + "/f/./g", t + "/f/g"},
      {t + "/h/../i", t + "/i"},
      {t + "/a/b/c", t + "/a/b/c"},  // all there already
      {"", ""},                      // nothing to make
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Result<void> made = create_dir_all(c.path);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    if (!c.made.empty()) {
      EXPECT_TRUE(fs::is_directory(c.made));
    }
  }

  // Several creators of the same deep path at once: each finds some of the
  // directories made by another, and none of them may fail for it.
  for (int round = 0; round < 20; ++round) {
    // Each round uses a fresh root, so all twenty rounds race over directories that do not exist
    // yet.
    const std::string deep = t + "/race" + std::to_string(round) + "/1/2/3/4/5/6/7/8";
    std::vector<std::string> failures(4);
    {
      std::vector<std::jthread> creators;
      for (std::string& failure : failures) {
        // Each thread writes only its own slot of failures, so no lock is needed. The by-reference
        // captures outlive the threads because the join happens first.
        creators.emplace_back([&deep, &failure] {
          if (const Result<void> made = create_dir_all(deep); !made) {
            failure = made.error().message;
          }
        });
      }
    }
    for (const std::string& failure : failures) {
      EXPECT_EQ(failure, "") << deep;
    }
    EXPECT_TRUE(fs::is_directory(deep));
  }
}

// The real password database, for a uid that has an entry and one that has
// none; needs root to change uid, so it runs in a child process.
TEST(InstallPaths, PasswordDatabaseLookupOfTheRealUser) {
  // Without root, only the current user's entry can be checked, against getpwuid.
  if (geteuid() != 0) {
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(password_database_home(), std::optional<std::string>(pw->pw_dir));
    return;
  }
  struct Case {
    uid_t uid;
    bool has_entry;
  };
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string nobody_home = nobody->pw_dir;
  // uid 54321 is taken to have no entry in the database. Each uid runs in a forked child, because
  // setuid in the test process could not be undone.
  for (const Case c : {Case{0, true}, Case{nobody->pw_uid, true}, Case{54321, false}}) {
    SCOPED_TRACE(c.uid);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      // The child reports through its exit code: 10 means setuid failed, 11 means an entry was
      // found where none was expected, and 12 means a wrong home. _exit skips the exit handlers
      // copied from the parent.
      if (setuid(c.uid) != 0) {
        _exit(10);
      }
      const auto home = password_database_home();
      if (!c.has_entry) {
        _exit(home ? 11 : 0);
      }
      // Root's home is taken to be "/root".
      const std::string want = c.uid == 0 ? "/root" : nobody_home;
      _exit(home == want ? 0 : 12);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  }
}

}  // namespace
}  // namespace lv::test
