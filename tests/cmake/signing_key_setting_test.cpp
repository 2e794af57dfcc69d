// The LAUNCHER_SIGNING_PUBLIC_KEY build setting, run through the same CMake
// functions the configuration uses (in CMake's script mode).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "formats/manifest_signature.hpp"
#include "support/checks.hpp"
#include "support/files.hpp"
#include "support/minisign_keys.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {
namespace {

struct Configured {
  bool ok = false;
  std::string header;  // the generated header when ok
  std::string err;
};

Configured configure(const TempDir& dir, const std::string& setting) {
  const std::string out = dir / "out";
  std::filesystem::remove_all(out);
  auto run = run_process(command({LV_CMAKE, "-DLAUNCHER_SIGNING_PUBLIC_KEY=" + setting, "-DOUT_DIR=" + out,
                                  "-P", LV_SIGNING_KEY_MODULE}));
  EXPECT_TRUE(run.has_value()) << run.error().message;
  if (!run || run->exit.exit_code != 0) {
    return {false, "", run ? run->err : ""};
  }
  return {true, read_file(out + "/app/signing_key.hpp").value_or(""), ""};
}

// The keys the header compiles in, joined by ';' (the form the setting
// takes), checked against the array's declared size.
std::string header_keys(const std::string& header) {
  const std::string marker = "LAUNCHER_SIGNING_PUBLIC_KEYS{";
  const std::size_t start = header.find(marker);
  const std::size_t size_at = header.find("std::string_view, ");
  if (start == std::string::npos || size_at == std::string::npos) {
    return "<no constant>";
  }
  const std::size_t declared = std::stoul(header.substr(size_at + 18));
  const std::size_t end = header.find('}', start);
  std::string joined;
  std::size_t count = 0;
  for (std::size_t at = header.find('"', start); at < end; at = header.find('"', at)) {
    const std::size_t close = header.find('"', at + 1);
    joined += (count++ == 0 ? "" : ";") + header.substr(at + 1, close - at - 1);
    at = close + 1;
  }
  if (count != declared) {
    return "<" + std::to_string(count) + " keys in an array of " + std::to_string(declared) + ">";
  }
  return joined;
}

TEST(SigningKeySetting, TakesAKeyLineOrKeyFileAndRefusesAnythingElse) {
  TempDir dir("lv-signing-key");
  const std::string pub = dir / "studio.pub";
  const std::string sec = dir / "studio.key";
  const std::string next_pub = dir / "next.pub";
  for (const auto& [p, s] : {std::pair{pub, sec}, std::pair{next_pub, dir / "next.key"}}) {
    ASSERT_OK(make_minisign_key_pair(LV_MINISIGN, p, s));
  }
  const std::string file = *read_file(pub);
  const std::string line = file.substr(file.find('\n') + 1, 56);
  const std::string next_file = *read_file(next_pub);
  const std::string next_line = next_file.substr(next_file.find('\n') + 1, 56);
  ASSERT_NE(line, next_line);

  auto write = [&](const char* name, const std::string& text) {
    EXPECT_OK(write_file(dir / name, text));
    return dir / name;
  };
  struct Case {
    const char* name;
    std::string setting;
    std::string compiled;  // the constant's value; "!" when configuring must fail
  };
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
      // Rotation: the current key and the next one, as lines or files.
      {"two key lines", line + ";" + next_line, line + ";" + next_line},
      {"two key files", pub + ";" + next_pub, line + ";" + next_line},
      {"a key line and a key file", next_line + ";" + pub, next_line + ";" + line},
      {"the same key as its line and its file", line + ";" + pub, line},
      {"empty items around a key", ";" + line + ";", line},
      {"a good key and a broken one", line + ";" + next_line.substr(1), "!"},
      {"a good key and a missing file", line + ";" + (dir / "nothing.pub"), "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Configured got = configure(dir, c.setting);
    if (c.compiled == "!") {
      EXPECT_FALSE(got.ok) << got.header;
      EXPECT_NE(got.err.find("LAUNCHER_SIGNING_PUBLIC_KEY"), std::string::npos) << got.err;
      continue;
    }
    ASSERT_TRUE(got.ok) << got.err;
    EXPECT_EQ(header_keys(got.header), c.compiled);
    // What CMake lets through, the program can use: each is one of the two
    // keys made above.
    std::string_view rest = c.compiled;
    while (!rest.empty()) {
      const std::string_view one = rest.substr(0, rest.find(';'));
      rest.remove_prefix(std::min(rest.size(), one.size() + 1));
      const auto compiled = parse_minisign_public_key(one);
      ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
      EXPECT_TRUE(*compiled == *parse_minisign_public_key(file) ||
                  *compiled == *parse_minisign_public_key(next_file));
    }
  }
}

}  // namespace
}  // namespace lv::test
