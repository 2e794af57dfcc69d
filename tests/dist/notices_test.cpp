// THIRD_PARTY_NOTICES names every component the shipped program carries that
// is not ours. The list to check is found independently of how the notices
// are made: the archives and start-up objects the linker's map says it took
// members from, the header-only libraries the program's sources include and
// the fonts embedded, each traced to the Debian package (or the source
// package scripts/build-deps.sh built) it came from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace lv::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool under(const std::string& path, const std::string& dir) {
  const std::string d = fs::weakly_canonical(dir).string() + "/";
  return fs::weakly_canonical(path).string().starts_with(d);
}

// Files outside the build folder that the linker took code from: archives it
// pulled a member out of, and the objects it loaded whole (crt1.o, ...).
std::set<std::string> linked_files(const std::string& map) {
  std::set<std::string> files;
  const std::vector<std::string> lines = lines_of(map);
  bool members = false;
  for (const std::string& line : lines) {
    if (line.starts_with("Archive member included")) {
      members = true;
      continue;
    }
    if (line.starts_with("Allocating common symbols") || line.starts_with("Discarded input sections") ||
        line.starts_with("Memory Configuration")) {
      members = false;
    }
    if (members && line.starts_with("/")) {
      files.insert(fs::weakly_canonical(line.substr(0, line.find('('))).string());
    }
    if (line.starts_with("LOAD /") && line.ends_with(".o")) {
      files.insert(fs::weakly_canonical(line.substr(5)).string());
    }
  }
  return files;
}

// Headers under /usr/include that the program's own objects were compiled
// with (the compiler's .d files).
std::set<std::string> included_headers(const std::string& object_dir) {
  std::set<std::string> headers;
  for (const auto& entry : fs::recursive_directory_iterator(object_dir)) {
    if (entry.path().extension() != ".d") continue;
    std::istringstream in(read_file(entry.path().string()).value_or(""));
    for (std::string word; in >> word;) {
      if (word.starts_with("/usr/include/")) headers.insert(fs::weakly_canonical(word).string());
    }
  }
  return headers;
}

// The Debian package owning each path (dpkg -S), by path.
std::map<std::string, std::string> owners(const std::set<std::string>& paths) {
  std::map<std::string, std::string> owner;
  if (paths.empty()) return owner;
  std::vector<std::string> argv{"/usr/bin/dpkg-query", "-S"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  auto out = run_process(command(argv), std::chrono::seconds(120));
  EXPECT_TRUE(out.has_value());
  if (!out) return owner;
  for (const std::string& line : lines_of(out->out)) {
    // "pkg:arch: /path" or "pkg1, pkg2: /path"; diversions start otherwise.
    const std::size_t colon = line.find(": /");
    if (colon == std::string::npos || line.starts_with("diversion")) continue;
    std::string package = line.substr(0, line.find_first_of(",:"));
    owner[line.substr(colon + 2)] = package;
  }
  return owner;
}

// Whether `package` ships a library to link (as opposed to headers alone).
bool ships_a_library(const std::string& package) {
  auto out = run_process(command({"/usr/bin/dpkg-query", "-L", package}), std::chrono::seconds(60));
  if (!out) return true;
  for (const std::string& line : lines_of(out->out)) {
    if (line.ends_with(".a") || line.ends_with(".so") || line.find(".so.") != std::string::npos) return true;
  }
  return false;
}

TEST(ThirdPartyNotices, NamesEveryComponentLinkedOrEmbedded) {
  const auto notices = read_file(LV_NOTICES_FILE);
  ASSERT_TRUE(notices.has_value()) << notices.error().message;
  const auto map = read_file(LV_PRELAUNCHER_MAP);
  ASSERT_TRUE(map.has_value()) << map.error().message;

  // What must be named: "Debian PACKAGE " in a section's heading line.
  std::map<std::string, std::string> expected;  // package -> why

  std::set<std::string> from_debian;
  for (const std::string& file : linked_files(*map)) {
    if (under(file, LV_BUILD_DIR)) continue;  // our own libraries
    if (under(file, LV_DEPS_DIR)) {
      // DEPS_DIR/NAME/lib/...: the stamp names the source package built.
      const std::string rel = fs::relative(file, fs::weakly_canonical(LV_DEPS_DIR)).string();
      const std::string dep = rel.substr(0, rel.find('/'));
      const std::string stamp = read_file(std::string(LV_DEPS_DIR) + "/" + dep + "/lv-stamp").value_or("?");
      expected[stamp.substr(0, stamp.find(' ')) + " (source)"] = file;
      continue;
    }
    from_debian.insert(file);
  }
  for (const char* font : {LV_FONT_REGULAR_FILE, LV_FONT_BOLD_FILE}) {
    from_debian.insert(fs::weakly_canonical(font).string());
  }
  for (const auto& [path, package] : owners(from_debian)) {
    expected[package] = path;
  }
  EXPECT_EQ(owners(from_debian).size(), from_debian.size()) << "a linked file no package owns";

  // Header-only libraries are compiled into the program from their headers.
  // Interface headers are not components: the kernel's (linux-libc-dev) and
  // the X protocol's (x11proto-dev) hold the constants and structures of
  // the system calls and the X protocol, no code.
  const std::set<std::string> interface_headers{"linux-libc-dev", "x11proto-dev"};
  std::map<std::string, std::string> header_owner;
  for (const auto& [path, package] : owners(included_headers(LV_OBJECT_DIR))) {
    header_owner.emplace(package, path);
  }
  for (const auto& [package, path] : header_owner) {
    if (!interface_headers.contains(package) && !ships_a_library(package)) expected[package] = path;
  }

  // The list itself must be sound, or the check below proves nothing.
  for (const char* known : {"glfw3 (source)", "curl (source)", "libssl-dev", "libimgui-dev", "libstb-dev",
                            "nlohmann-json3-dev", "fonts-dejavu-core", "libc6-dev"}) {
    EXPECT_TRUE(expected.contains(known)) << known << " was not found linked or embedded";
  }
  for (const auto& [package, why] : expected) {
    SCOPED_TRACE(package + " for " + why);
    EXPECT_NE(notices->find("\nDebian " + package + " "), std::string::npos);
  }
  // Files embedded inside a component have entries of their own: ImGui's
  // draw code carries its default font, whose notice Debian's imgui
  // copyright file leaves out, and copies of stb.
  ASSERT_NE(map->find("libimgui.a(imgui_draw.o)"), std::string::npos) << "ImGui's draw code is linked";
  for (const char* heading :
       {"\nProggyClean font ", "\nstb_rect_pack, stb_textedit, stb_truetype as copied"}) {
    EXPECT_NE(notices->find(heading), std::string::npos) << heading;
  }
  EXPECT_NE(notices->find("Copyright (c) 2004, 2005 Tristan Grimmer"), std::string::npos);
  // A licence the copyright files only refer to by its place on a Debian
  // system is there in full: a player's machine need not have that place.
  std::set<std::string> referred;
  for (std::size_t at = notices->find("/usr/share/common-licenses/"); at != std::string::npos;
       at = notices->find("/usr/share/common-licenses/", at + 1)) {
    std::size_t end =
        notices->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.+-/", at);
    std::string path = notices->substr(at, end - at);
    while (path.ends_with(".")) path.pop_back();
    if (fs::is_regular_file(path)) referred.insert(path);
  }
  EXPECT_TRUE(referred.contains("/usr/share/common-licenses/LGPL-2.1")) << "GLFW's and glibc's licence";
  for (const std::string& path : referred) {
    SCOPED_TRACE(path);
    EXPECT_NE(notices->find("\nFull text of " + path + "\n"), std::string::npos);
  }
  EXPECT_NE(notices->find("GNU LESSER GENERAL PUBLIC LICENSE"), std::string::npos);
}

}  // namespace
}  // namespace lv::test
