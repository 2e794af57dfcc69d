// What `cmake --install` puts under a prefix: the program, the game's desktop
// entry, icon and AppStream metainfo under the app id, the licence and the
// third-party notices; the desktop tools of the freedesktop and AppStream
// projects accept the entry and the metainfo as installed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lv {
namespace {

using testing::command;
using testing::read_file;
using testing::run_process;
using testing::TempDir;

const std::string ID = LV_APP_ID;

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

// Checks the tree under `prefix` as a player's desktop sees it.
void expect_installed_tree(const std::string& prefix) {
  struct stat st {};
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
  EXPECT_EQ(entry_value(entry, "Exec"), "lv-prelauncher");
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

TEST(Install, PutsTheProgramEntryIconMetainfoAndNoticesUnderThePrefix) {
  TempDir tmp("lv-install");
  const std::string prefix = tmp / "prefix";
  auto run = run_process(command({LV_CMAKE, "--install", LV_BUILD_DIR, "--prefix", prefix}),
                         std::chrono::seconds(120));
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_EQ(run->exit.exit_code, 0) << run->out << run->err;
  expect_installed_tree(prefix);
}

}  // namespace
}  // namespace lv
