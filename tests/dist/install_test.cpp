// What `cmake --install` puts under a prefix: the program, the game's desktop
// entry, icon and AppStream metainfo under the app id, the licence and the
// third-party notices; the desktop tools of the freedesktop and AppStream
// projects accept the entry and the metainfo as installed. The release
// tarball holds the same tree and leaves the folders it is unpacked over
// alone. A tree that trusts a test CA or an example server is refused by
// both unless LV_ALLOW_TEST_TRUST allows it, as here: this build points at
// the example server (or a test CA) unless configured for a studio.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

const std::string ID = LV_APP_ID;

// The allowance the tests need to install or pack this build, and its
// absence for the refusals.
const EnvChanges ALLOWED{{"LV_ALLOW_TEST_TRUST", "1"}};
const EnvChanges NOT_ALLOWED{{"LV_ALLOW_TEST_TRUST", std::nullopt}};

// Whether this build is one the install refuses without the allowance.
bool not_for_players() {
  return std::string(LV_NOT_FOR_PLAYERS) != "";
}

// "LABEL COMMIT" the build wrote; the label names the release files.
std::string release_name() {
  std::istringstream in(read_file(std::string(LV_BUILD_DIR) + "/build-id").value_or(""));
  std::string label;
  in >> label;
  return std::string("lv-prelauncher-") + LV_VERSION + "-" + label + "-linux-x86_64";
}

// Width and height from a PNG's IHDR chunk; {0, 0} when it is no PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// One line "Key=value" of a desktop entry; empty when missing.
std::string entry_value(const std::string& entry, const std::string& key) {
  const std::size_t at = entry.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size() + 2;
  return entry.substr(from, entry.find('\n', from) - from);
}

// Checks the tree under `prefix` as a player's desktop sees it; `exec` is
// the desktop entry's Exec value.
void expect_installed_tree(const std::string& prefix, const std::string& exec) {
  struct stat st{};
  ASSERT_EQ(stat((prefix + "/bin/lv-prelauncher").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111U) << "the program is executable";

  const std::string desktop = prefix + "/share/applications/" + ID + ".desktop";
  const std::string metainfo = prefix + "/share/metainfo/" + ID + ".metainfo.xml";
  struct Tool {
    const char* name;
    std::vector<std::string> argv;
  };
  const Tool tools[] = {
      {"desktop-file-validate", {"/usr/bin/desktop-file-validate", desktop}},
      // --strict: anything above pedantic fails, infos too; --no-net: no
      // network here, and the checks that need it say nothing of the file.
      {"appstreamcli validate", {"/usr/bin/appstreamcli", "validate", "--strict", "--no-net", metainfo}},
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.name);
    auto run = run_process(command(tool.argv), std::chrono::seconds(60));
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->exit.exit_code, 0) << run->out << run->err;
  }

  // The entry is the game's and leads a desktop to the program, its icon
  // and its window.
  const std::string entry = read_file(desktop).value_or("");
  EXPECT_EQ(entry_value(entry, "Name"), "Lumenvale");
  EXPECT_EQ(entry_value(entry, "Exec"), exec);
  EXPECT_EQ(entry_value(entry, "Icon"), ID);
  EXPECT_EQ(entry_value(entry, "StartupWMClass"), ID);
  const std::string meta = read_file(metainfo).value_or("");
  EXPECT_NE(meta.find("<id>" + ID + "</id>"), std::string::npos);
  EXPECT_NE(meta.find("<launchable type=\"desktop-id\">" + ID + ".desktop</launchable>"), std::string::npos);

  const std::string icons = prefix + "/share/icons/hicolor";
  const std::string svg = read_file(icons + "/scalable/apps/" + ID + ".svg").value_or("");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  for (std::uint32_t size : {16U, 24U, 32U, 48U, 64U, 128U, 256U}) {
    SCOPED_TRACE(size);
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    const auto png = read_file(icons + "/" + dir + "/apps/" + ID + ".png");
    ASSERT_TRUE(png.has_value()) << png.error().message;
    EXPECT_EQ(png_size(*png), std::make_pair(size, size)) << "the size its folder says";
  }

  const std::string docs = prefix + "/share/doc/lv-prelauncher";
  EXPECT_NE(read_file(docs + "/LICENSE").value_or("").find("MIT License"), std::string::npos);
  EXPECT_NE(read_file(docs + "/THIRD_PARTY_NOTICES").value_or("").find("Third-party notices"),
            std::string::npos);
}

// The entry's Exec is the program's absolute path under the prefix, so it
// starts whether or not PREFIX/bin is on the session's PATH; a prefix with a
// character the desktop entry standard reserves is quoted as it asks.
TEST(Install, PutsTheProgramEntryIconMetainfoAndNoticesUnderThePrefix) {
  TempDir tmp("lv-install");
  struct Case {
    std::string prefix;
    std::string exec;
  };
  const Case cases[] = {
      {tmp / "prefix", tmp / "prefix/bin/lv-prelauncher"},
      {tmp / "the game's $prefix", "\"" + tmp / "the game's \\\\$prefix/bin/lv-prelauncher\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto run = run_process(command({LV_CMAKE, "--install", LV_BUILD_DIR, "--prefix", c.prefix}, ALLOWED),
                           std::chrono::seconds(120));
    ASSERT_TRUE(run.has_value()) << run.error().message;
    ASSERT_EQ(run->exit.exit_code, 0) << run->out << run->err;
    expect_installed_tree(c.prefix, c.exec);
  }
}

// Without the allowance a build that trusts a test CA or an example server
// installs nothing and packs nothing, and says why.
TEST(Install, RefusesATreeNotForPlayers) {
  if (!not_for_players()) GTEST_SKIP() << "this build is configured for players";
  TempDir tmp("lv-refuse");
  auto installed =
      run_process(command({LV_CMAKE, "--install", LV_BUILD_DIR, "--prefix", tmp / "prefix"}, NOT_ALLOWED),
                  std::chrono::seconds(120));
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  EXPECT_NE(installed->exit.exit_code, 0);
  EXPECT_NE((installed->out + installed->err).find("Refusing to install lv-prelauncher for players"),
            std::string::npos)
      << installed->out << installed->err;
  struct stat st{};
  EXPECT_NE(stat((tmp / "prefix/bin/lv-prelauncher").c_str(), &st), 0) << "nothing installed";

  auto packed =
      run_process(command({"/bin/bash", LV_RELEASE_TARBALL_SCRIPT, LV_BUILD_DIR, tmp / "out"}, NOT_ALLOWED),
                  std::chrono::seconds(300));
  ASSERT_TRUE(packed.has_value()) << packed.error().message;
  EXPECT_NE(packed->exit.exit_code, 0);
  EXPECT_NE(packed->err.find("Refusing to install lv-prelauncher for players"), std::string::npos)
      << packed->err;
  EXPECT_NE(stat((tmp / ("out/" + release_name() + ".tar.gz")).c_str(), &st), 0) << "no tarball";
}

// A debug file with nothing in it (a build type without -g) would leave
// crash reports unreadable: the release step refuses it before packing.
TEST(Install, TheReleaseStepRefusesADebugFileWithoutDebugInformation) {
  TempDir tmp("lv-nodebug");
  const std::string build = tmp / "build";
  ASSERT_EQ(::mkdir(build.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((build + "/src").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((build + "/src/app").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(build + "/CMakeCache.txt", "CMAKE_PROJECT_VERSION:STATIC=0.1.0\n").has_value());
  ASSERT_TRUE(write_file(build + "/build-id", "label 0123456789abcdef\n").has_value());
  // What --only-keep-debug makes of a program built without -g.
  auto kept = run_process(command({"/usr/bin/objcopy", "--only-keep-debug", "--strip-debug", "/bin/true",
                                   build + "/src/app/lv-prelauncher.debug"}));
  ASSERT_TRUE(kept.has_value() && kept->exit.exit_code == 0);

  auto packed = run_process(command({"/bin/bash", LV_RELEASE_TARBALL_SCRIPT, build, tmp / "out"}, ALLOWED),
                            std::chrono::seconds(60));
  ASSERT_TRUE(packed.has_value()) << packed.error().message;
  EXPECT_NE(packed->exit.exit_code, 0);
  EXPECT_NE(packed->err.find("holds no debug information"), std::string::npos) << packed->err;
  struct stat st{};
  EXPECT_NE(::stat((tmp / "out/lv-prelauncher-0.1.0-label-linux-x86_64.tar.gz").c_str(), &st), 0);
}

// scripts/dist.sh builds nothing unless the server and the CA choice are
// both on its command line (an empty CA file is the system's roots).
TEST(Install, DistScriptWantsTheServerAndTheCaChoice) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {{}, "-DBUILD_SERVER_URL="},
      {{"-DBUILD_SERVER_CA_FILE="}, "-DBUILD_SERVER_URL="},
      {{"-DBUILD_SERVER_URL=https://builds.example.com"}, "-DBUILD_SERVER_CA_FILE="},
      {{"-D", "BUILD_SERVER_URL:STRING=https://builds.example.com", "-DLV_APP_ID=com.example.Game"},
       "-DBUILD_SERVER_CA_FILE="},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"/bin/bash", LV_DIST_SCRIPT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.size());
    auto run = run_process(command(argv), std::chrono::seconds(60));
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->exit.exit_code, 2) << run->out << run->err;
    EXPECT_NE(run->err.find(c.said), std::string::npos) << run->err;
  }
}

// The GNU build id note of an ELF file, as readelf prints it; empty if none.
std::string build_id(const std::string& path) {
  auto run = run_process(command({"/usr/bin/readelf", "--notes", path}), std::chrono::seconds(60));
  if (!run || run->exit.exit_code != 0) return "";
  const std::size_t at = run->out.find("Build ID: ");
  return at == std::string::npos ? "" : run->out.substr(at + 10, run->out.find('\n', at) - at - 10);
}

// The release as scripts/dist.sh packs it (scripts/release-tarball.sh, here
// on this build): named by the build's release label; unpacked into an empty
// prefix it is the same tree, its entry naming the program on PATH (a
// tarball cannot know where it is unpacked), and its debug file is the one
// the program names by build id and debuglink.
TEST(Install, TheReleaseTarballUnpacksIntoAPrefixWithItsDebugFileApart) {
  TempDir tmp("lv-release");
  auto packed =
      run_process(command({"/bin/bash", LV_RELEASE_TARBALL_SCRIPT, LV_BUILD_DIR, tmp / "out"}, ALLOWED),
                  std::chrono::seconds(300));
  ASSERT_TRUE(packed.has_value()) << packed.error().message;
  ASSERT_EQ(packed->exit.exit_code, 0) << packed->err;
  const std::string name = release_name();
  const std::string tarball = tmp / ("out/" + name + ".tar.gz");
  const std::string debug = tmp / ("out/" + name + ".debug");
  EXPECT_EQ(packed->out, tarball + "\n" + debug + "\n");

  const std::string prefix = tmp / "prefix";
  ASSERT_EQ(::mkdir(prefix.c_str(), 0755), 0);
  auto unpacked =
      run_process(command({"/bin/tar", "-C", prefix, "-xzf", tarball}), std::chrono::seconds(120));
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message;
  ASSERT_EQ(unpacked->exit.exit_code, 0) << unpacked->err;
  expect_installed_tree(prefix, "lv-prelauncher");

  // Stripped, with the debug information in the file beside the tarball:
  // the same build id, and a debuglink to that file's name.
  const std::string program = prefix + "/bin/lv-prelauncher";
  auto sections = run_process(command({"/usr/bin/readelf", "--section-headers", "--wide", program}));
  ASSERT_TRUE(sections.has_value());
  EXPECT_EQ(sections->out.find(".symtab"), std::string::npos);
  EXPECT_EQ(sections->out.find(".debug_info"), std::string::npos);
  const std::string id = build_id(program);
  EXPECT_EQ(id.size(), 40U) << id;
  EXPECT_EQ(build_id(debug), id);
  auto debug_sections = run_process(command({"/usr/bin/readelf", "--section-headers", "--wide", debug}));
  ASSERT_TRUE(debug_sections.has_value());
  EXPECT_NE(debug_sections->out.find(".debug_info"), std::string::npos) << "no debug information kept";
  auto link = run_process(command({"/usr/bin/readelf", "--string-dump=.gnu_debuglink", program}));
  ASSERT_TRUE(link.has_value());
  EXPECT_NE(link->out.find(name + ".debug"), std::string::npos) << link->out;
  // gdb and eu-unstrip accept the pair only when the link's checksum holds.
  auto check = run_process(command(
      {"/usr/bin/objcopy", "--dump-section", ".gnu_debuglink=" + (tmp / "link"), program, tmp / "copy"}));
  ASSERT_TRUE(check.has_value() && check->exit.exit_code == 0);
  const std::string section = read_file(tmp / "link").value_or("");
  ASSERT_GE(section.size(), 4U);
  std::uint32_t stored = 0;
  for (int i = 3; i >= 0; --i)
    stored = stored << 8 | static_cast<unsigned char>(section[section.size() - 4 + i]);
  auto crc = run_process(command(
      {"/usr/bin/python3", "-c", "import sys,zlib;print(zlib.crc32(open(sys.argv[1],'rb').read()))", debug}));
  ASSERT_TRUE(crc.has_value() && crc->exit.exit_code == 0);
  EXPECT_EQ(std::to_string(stored) + "\n", crc->out);
}

// Unpacked as a player would, by a user of their own into a private
// ~/.local, the tarball changes no existing folder's mode: it holds files
// only (owned by 0:0, modes 0644 and 0755 for the program), so tar makes
// just the folders that are missing, by the player's umask.
TEST(Install, TheReleaseTarballLeavesTheFoldersItIsUnpackedOverAlone) {
  TempDir tmp("lv-unpack");
  auto packed =
      run_process(command({"/bin/bash", LV_RELEASE_TARBALL_SCRIPT, LV_BUILD_DIR, tmp / "out"}, ALLOWED),
                  std::chrono::seconds(300));
  ASSERT_TRUE(packed.has_value()) << packed.error().message;
  ASSERT_EQ(packed->exit.exit_code, 0) << packed->err;
  const std::string tarball = tmp / ("out/" + release_name() + ".tar.gz");

  auto listing = run_process(command({"/bin/tar", "--numeric-owner", "-tvzf", tarball}));
  ASSERT_TRUE(listing.has_value() && listing->exit.exit_code == 0);
  std::istringstream lines(listing->out);
  int files = 0;
  for (std::string line; std::getline(lines, line); ++files) {
    SCOPED_TRACE(line);
    const bool program = line.ends_with(" bin/lv-prelauncher");
    EXPECT_TRUE(line.starts_with(program ? "-rwxr-xr-x 0/0 " : "-rw-r--r-- 0/0 "));
  }
  EXPECT_GT(files, 10);

  // A user of the player's kind: root hands the unpacking to "nobody".
  const bool root = ::geteuid() == 0;
  constexpr uid_t PLAYER = 65534;
  if (root) {
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  }
  const std::string local = tmp / "home/.local";
  const std::pair<std::string, mode_t> existing[] = {
      {tmp / "home", 0700},
      {local, 0700},
      {local + "/bin", 0700},
      {local + "/share", 0700},
      {local + "/share/applications", 0750},
      {local + "/share/icons", 0700},
  };
  for (const auto& [dir, mode] : existing) {
    ASSERT_EQ(::mkdir(dir.c_str(), mode), 0) << dir;
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
    if (root) {
      ASSERT_EQ(::chown(dir.c_str(), PLAYER, PLAYER), 0) << dir;
    }
  }
  std::vector<std::string> argv{"/bin/sh", "-c", "umask 022 && exec /bin/tar -C \"$0\" -xzf \"$1\"", local,
                                tarball};
  if (root) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  auto unpacked = run_process(command(argv), std::chrono::seconds(120));
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message;
  ASSERT_EQ(unpacked->exit.exit_code, 0) << unpacked->err;

  for (const auto& [dir, mode] : existing) {
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, mode) << dir;
  }
  struct stat program{};
  ASSERT_EQ(::stat((local + "/bin/lv-prelauncher").c_str(), &program), 0);
  EXPECT_EQ(program.st_mode & 07777, 0755U);
  if (root) {
    EXPECT_EQ(program.st_uid, PLAYER) << "the player's own files";
  }
  struct stat made{};
  ASSERT_EQ(::stat((local + "/share/icons/hicolor").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0755U) << "a missing folder, made by the umask";
}

}  // namespace
}  // namespace lv::test
