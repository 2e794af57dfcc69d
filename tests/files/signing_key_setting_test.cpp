// The LAUNCHER_SIGNING_PUBLIC_KEY build setting, run through the same CMake
// functions the configuration uses (in CMake's script mode).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "formats/manifest_signature.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lv {
namespace {

using testing::command;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

// The outcome of one configuration run: either ok with the generated header's text, or not ok with
// the process's standard error, which the failing cases search for the setting's name.
struct Configured {
  bool ok = false;
  std::string header;  // the generated header when ok
  std::string err;
};

// Runs CMake in script mode on the signing-key module with the given setting, writing below a
// fresh "out" directory. The directory is removed first so that a header left by an earlier case
// is never read as this case's result.
Configured configure(const TempDir& dir, const std::string& setting) {
  const std::string out = dir / "out";
  std::filesystem::remove_all(out);
  auto run = run_process(command({LV_CMAKE, "-DLAUNCHER_SIGNING_PUBLIC_KEY=" + setting, "-DOUT_DIR=" + out,
                                  "-P", LV_SIGNING_KEY_MODULE}));
  // A process that cannot be started fails the test here and then reports not ok with an empty
  // err.
  EXPECT_TRUE(run.has_value()) << run.error().message;
  if (!run || run->exit.exit_code != 0) {
    return {false, "", run ? run->err : ""};
  }
  // A header that cannot be read counts as empty, so header_key then returns "<no constant>" and
  // the comparison fails.
  return {true, read_file(out + "/app/signing_key.hpp").value_or(""), ""};
}

// Returns the text between the constant's opening quote and the next quote. For a header with
// LAUNCHER_SIGNING_PUBLIC_KEY = "" this is empty, which is what the "off" case expects.
std::string header_key(const std::string& header) {
  const std::string marker = "LAUNCHER_SIGNING_PUBLIC_KEY = \"";
  const std::size_t start = header.find(marker);
  if (start == std::string::npos) {
    return "<no constant>";
  }
  const std::size_t from = start + marker.size();
  return header.substr(from, header.find('"', from) - from);
}

TEST(SigningKeySetting, TakesAKeyLineOrKeyFileAndRefusesAnythingElse) {
  TempDir dir("lv-signing-key");
  const std::string pub = dir / "studio.pub";
  const std::string sec = dir / "studio.key";
  // A new key pair is made on every run, so each case is checked against a real key line and its
  // matching secret file.
  auto made = run_process(command({LV_MINISIGN, "-G", "-W", "-p", pub, "-s", sec}));
  ASSERT_TRUE(made.has_value() && made->exit.exit_code == 0) << (made ? made->err : made.error().message);
  const std::string file = *read_file(pub);
  // The key line is taken as the first 56 characters of the public file's second line. Every
  // accepted case must compile to exactly this text.
  const std::string line = file.substr(file.find('\n') + 1, 56);
  const auto key = parse_minisign_public_key(file);
  ASSERT_TRUE(key.has_value());

  auto write = [&](const char* name, const std::string& text) {
    EXPECT_TRUE(write_file(dir / name, text).has_value());
    return dir / name;
  };
  struct Case {
    const char* name;
    std::string setting;
    std::string compiled;  // the constant's value; "!" when configuring must fail
  };
  // Accepted forms are a bare line, the key file, a file holding only the line, and a file with
  // CRLF endings. Every other case, down to a single wrong character, must stop configuration.
  const Case cases[] = {
      {"off", "", ""},
      {"key line", line, line},
      {"key file", pub, line},
      {"bare key line in a file", write("bare.pub", line + "\n"), line},
      {"key file with Windows line endings", write("crlf.pub", "untrusted comment: x\r\n" + line + "\r\n"),
       line},
      {"key line with a character missing", line.substr(1), "!"},
      {"key line with a character too many", line + "A", "!"},
      {"key line with a bad character", line.substr(0, 55) + "*", "!"},
      {"key line of another algorithm", "RWA" + line.substr(3), "!"},
      {"missing file", dir / "nothing.pub", "!"},
      {"a directory", dir.path(), "!"},
      {"secret key file", sec, "!"},
      {"key file with a second key line", write("two.pub", file + line + "\n"), "!"},
      {"key file with a blank line", write("blank.pub", file + "\n"), "!"},
      {"empty file", write("empty.pub", ""), "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Configured got = configure(dir, c.setting);
    if (c.compiled == "!") {
      EXPECT_FALSE(got.ok) << got.header;
      // A refusal must name the setting, so a failed build points at the value to correct.
      EXPECT_NE(got.err.find("LAUNCHER_SIGNING_PUBLIC_KEY"), std::string::npos) << got.err;
      continue;
    }
    ASSERT_TRUE(got.ok) << got.err;
    EXPECT_EQ(header_key(got.header), c.compiled);
    // The "off" case compiles an empty constant, which has no key to parse.
    if (!c.compiled.empty()) {
      // What CMake lets through, the program can use.
      const auto compiled = parse_minisign_public_key(c.compiled);
      ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
      // Each accepted form must parse to the same key as the generated public file, so no form
      // changes the key it carries.
      EXPECT_EQ(*compiled, *key);
    }
  }
}

}  // namespace
}  // namespace lv
