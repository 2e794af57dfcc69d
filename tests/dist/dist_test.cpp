// The program as shipped: one file that asks of the player's machine only the
// C library, libm, libgcc_s and the loader, of glibc no more than 2.34, and
// that installs and starts the launcher in a root file system holding only a
// desktop's X and GL libraries, trusting the server through the system CA
// bundle at the Fedora path.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "install/local_state.hpp"
#include "support/e2e_harness.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

constexpr ExitInfo EXITED_0{0, 0};

// Every build of the program made with LV_DIST: the one shipped, and the two
// the tests run, which must be the same kind of file.
struct Binary {
  const char* name;
  const char* path;
};
constexpr Binary BINARIES[] = {
    {"release", LV_DIST_RELEASE_BINARY},
    {"end-to-end build", LV_DIST_E2E_BINARY},
    {"bare-root build", LV_DIST_BARE_ROOT_BINARY},
};

// Standard output of a binutils tool run on `path`; a test failure when it
// does not run cleanly.
std::string tool_output(const std::vector<std::string>& argv) {
  auto out = run_process(command(argv), std::chrono::seconds(60));
  if (!out) {
    ADD_FAILURE() << argv.at(0) << ": " << out.error().message;
    return "";
  }
  EXPECT_EQ(out->exit, EXITED_0) << argv.at(0) << ": " << out->err;
  return out->out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ShippedBinary, NeedsOnlyLibcLibmLibgccAndTheLoader) {
  const std::set<std::string> allowed{"libc.so.6", "libm.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2"};
  for (const Binary& binary : BINARIES) {
    SCOPED_TRACE(binary.name);
    const std::string dynamic = tool_output({"/usr/bin/readelf", "--dynamic", "--wide", binary.path});
    std::set<std::string> needed;
    for (const std::string& line : lines_of(dynamic)) {
      if (line.find("(NEEDED)") == std::string::npos) continue;
      auto open = line.find('[');
      auto close = line.rfind(']');
      ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close) << line;
      needed.insert(line.substr(open + 1, close - open - 1));
    }
    EXPECT_TRUE(needed.contains("libc.so.6")) << dynamic;
    for (const std::string& library : needed) {
      EXPECT_TRUE(allowed.contains(library)) << library << " is needed";
    }
    // A search path would point into the build machine's folders.
    EXPECT_EQ(dynamic.find("RPATH"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << dynamic;
  }
}

// "GLIBC_2.34" -> {2, 34}
std::vector<int> glibc_version(const std::string& text) {
  std::vector<int> parts;
  std::istringstream in(text.substr(text.find('_') + 1));
  for (std::string part; std::getline(in, part, '.');) parts.push_back(std::stoi(part));
  return parts;
}

TEST(ShippedBinary, AsksForGlibc234AtMost) {
  const std::vector<int> floor{2, 34};
  for (const Binary& binary : BINARIES) {
    SCOPED_TRACE(binary.name);
    std::vector<int> highest;
    std::string highest_line;
    for (const std::string& line : lines_of(tool_output({"/usr/bin/objdump", "-T", binary.path}))) {
      auto at = line.find("GLIBC_");
      if (at == std::string::npos) continue;
      auto end = line.find_first_not_of("GLIBC_0123456789.", at);
      auto version = glibc_version(line.substr(at, end - at));
      if (version > highest) {
        highest = version;
        highest_line = line;
      }
    }
    ASSERT_FALSE(highest.empty()) << "no glibc symbol found";
    EXPECT_LE(highest, floor) << highest_line;
  }
}

TEST(ShippedBinary, IsStrippedAndUnder8MiB) {
  for (const Binary& binary : BINARIES) {
    SCOPED_TRACE(binary.name);
    const std::string sections =
        tool_output({"/usr/bin/readelf", "--section-headers", "--wide", binary.path});
    EXPECT_NE(sections.find(".dynsym"), std::string::npos) << sections;
    EXPECT_EQ(sections.find(".symtab"), std::string::npos);
    EXPECT_EQ(sections.find(".debug_"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(stat(binary.path, &st), 0);
    EXPECT_LT(st.st_size, 8 * 1024 * 1024);
  }
}

// X11 and Wayland are both in, chosen when the program starts: the display
// and GL libraries are loaded by name then, not linked.
TEST(ShippedBinary, LoadsX11WaylandAndGlAtRunTime) {
  const auto bytes = read_file(LV_DIST_RELEASE_BINARY);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  for (const char* library : {"libX11.so.6", "libXrandr.so.2", "libXcursor.so.1", "libXi.so.6",
                              "libwayland-client.so.0", "libwayland-cursor.so.0", "libwayland-egl.so.1",
                              "libxkbcommon.so.0", "libdecor-0.so.0", "libGL.so.1", "libEGL.so.1"}) {
    EXPECT_NE(bytes->find(std::string(library) + '\0'), std::string::npos) << library;
  }
}

// Runs in a private mount namespace as root: a root file system made of the
// installed desktop run-time packages only (tests/dist/bare-root.sh).
class BareRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  }

  std::vector<std::string> bare_root_command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/unshare", "--mount",       "--propagation",
                                  "private",          "/bin/bash",     LV_DIST_BARE_ROOT_SCRIPT,
                                  "--root",           root_dir_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  lv::test::TempDir root_dir_{"lv-bare-root"};
};

TEST_F(BareRoot, HoldsADesktopsLibrariesAndNoneOfTheBuilds) {
  auto out = run_process(command(bare_root_command({"--list"})), std::chrono::seconds(120));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_EQ(out->exit, EXITED_0) << out->err;
  const auto files = lines_of(out->out);
  auto has = [&](const std::string& text) {
    return std::any_of(files.begin(), files.end(),
                       [&](const std::string& f) { return f.find(text) != std::string::npos; });
  };
  struct Case {
    const char* text;
    bool present;
  };
  const Case cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", true},
      {"/usr/lib/x86_64-linux-gnu/libgcc_s.so.1", true},
      {"/usr/lib64/ld-linux-x86-64.so.2", true},
      {"/usr/lib/x86_64-linux-gnu/libX11.so.6", true},
      {"/usr/lib/x86_64-linux-gnu/libGL.so.1", true},
      {"/usr/lib/x86_64-linux-gnu/libEGL.so.1", true},
      {"/usr/lib/x86_64-linux-gnu/libwayland-client.so.0", true},
      {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", true},
      {"/etc/ld.so.cache", true},
      {"libcurl", false},
      {"libssl", false},
      {"libcrypto", false},
      {"libglfw", false},
      {"libstb", false},
      {"libimgui", false},
      {"/etc/ssl/", false},
      {"/etc/pki/", false},
      {"ca-certificates", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has(c.text), c.present) << c.text;
  }
}

TEST_F(BareRoot, FirstInstallTrustingTheSystemBundleAtTheFedoraPath) {
  auto x = XServer::start();
  ASSERT_TRUE(x.has_value()) << x.error().message;
  ASSERT_TRUE((*x)->move_pointer(1, 1));
  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  // Big and slow enough that the window is seen drawing its progress bar.
  ASSERT_TRUE(scene.publish("1", "1.0.0", 6 * 1024 * 1024));
  ASSERT_TRUE(server.start("1m"));

  auto child =
      scene.start_command(**x, bare_root_command({"--ca", LV_E2E_TLS_DIR "/ca.pem", "--share", scene.dir(),
                                                  "--", LV_DIST_BARE_ROOT_BINARY, "--profile", "two words"}));
  ASSERT_TRUE(child.has_value()) << child.error().message;

  // GLFW, GL and the fonts work there: the download's bar is drawn. The
  // error view instead means the server was not reached or not trusted.
  Image shot = screenshot_until(
      **x, scene.screenshot_path("downloading"),
      [](const Image& img) {
        return (count_exact(img, COLOR_TRACK) > 500 && count_exact(img, COLOR_ACCENT) > 50) ||
               count_exact(img, COLOR_ERROR) > 20;
      },
      60s);
  ASSERT_EQ(count_exact(shot, COLOR_ERROR), 0)
      << "the window shows a failure: " << scene.screenshot_path("downloading") << "\n"
      << scene.prelauncher_output();
  EXPECT_GT(count_exact(shot, COLOR_TRACK), 500) << scene.screenshot_path("downloading") << "\n"
                                                 << scene.prelauncher_output();
  EXPECT_GT(count_exact(shot, COLOR_ACCENT), 50);

  auto exit = child->wait_for(120s);
  ASSERT_TRUE(exit.has_value()) << "did not end; output:\n" << scene.prelauncher_output();
  EXPECT_EQ(*exit, EXITED_0) << scene.prelauncher_output();

  std::optional<LauncherReport> report = scene.wait_for_report();
  ASSERT_TRUE(report.has_value()) << "the launcher did not start; output:\n" << scene.prelauncher_output();
  EXPECT_EQ(report->version, "1.0.0");
  EXPECT_EQ(report->cwd, scene.install_dir());
  ASSERT_EQ(report->args.size(), 3U);
  EXPECT_EQ(report->args[1], "--profile");
  EXPECT_EQ(report->args[2], "two words");

  EXPECT_EQ(file_sha256_reference(scene.install_dir() + "/lv-launcher"),
            file_sha256_reference(scene.published_launcher()));
  EXPECT_EQ(load_local_state(scene.install_dir()).version, "1.0.0");
  const std::string log = server.access_log();
  EXPECT_NE(log.find("\"GET /launcher/linux/manifest.json HTTP/1.1\" 200"), std::string::npos) << log;
  EXPECT_TRUE(has_launcher_download(log, 200)) << log;
}

// openSUSE keeps its bundle under /var/lib/ca-certificates, and not every
// installation links /etc/ssl/ca-bundle.pem to it: found there alone (the
// root has no /etc/ssl), it is the bundle the program trusts.
TEST_F(BareRoot, FirstInstallTrustingTheSystemBundleAtOpenSusesPath) {
  auto x = XServer::start();
  ASSERT_TRUE(x.has_value()) << x.error().message;
  Scene scene;
  BuildServer server(scene.dir() + "/server", scene.served_root());
  ASSERT_TRUE(scene.publish("1", "1.0.0"));
  ASSERT_TRUE(server.start());

  auto child =
      scene.start_command(**x, bare_root_command({"--ca", LV_E2E_TLS_DIR "/ca.pem", "--ca-at",
                                                  "/var/lib/ca-certificates/ca-bundle.pem", "--share",
                                                  scene.dir(), "--", LV_DIST_BARE_ROOT_BINARY}));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto exit = child->wait_for(120s);
  ASSERT_TRUE(exit.has_value()) << "did not end (a failure view waits for the user); output:\n"
                                << scene.prelauncher_output();
  EXPECT_EQ(*exit, EXITED_0) << scene.prelauncher_output();
  std::optional<LauncherReport> report = scene.wait_for_report();
  ASSERT_TRUE(report.has_value()) << "the launcher did not start; output:\n" << scene.prelauncher_output();
  EXPECT_EQ(report->version, "1.0.0");
  EXPECT_EQ(file_sha256_reference(scene.install_dir() + "/lv-launcher"),
            file_sha256_reference(scene.published_launcher()));
}

}  // namespace
}  // namespace lv::test
