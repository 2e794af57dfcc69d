// Build servers that misbehave on purpose, written byte by byte: bodies that
// never end or outgrow the manifest's size, sizes that cannot be true, and a
// body that trickles. Each ends promptly in "Download failed: ..." with the
// installed launcher and its state untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <variant>

#include "raw_https_server.hpp"
#include "update_run_fixture.hpp"

namespace lv::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string ok_head(const std::string& fields) {
  return "HTTP/1.1 200 OK\r\n" + fields + "\r\n";
}

// An install directory with launcher 1.0, and a raw server whose manifest
// offers f.manifest and whose launcher response `launcher` writes.
struct HostileRun {
  using Launcher = std::function<void(RawConnection&)>;

  explicit HostileRun(Launcher launcher) : launcher_(std::move(launcher)) {
    f.prepare();
    f.install(OLD_LAUNCHER, "1.0");
  }

  Outcome run(WorkerSettings s) {
    server = std::make_unique<RawHttpsServer>(
        UpdateRun::pki.server_cert, UpdateRun::pki.server_key, [this](const std::string& path, RawConnection& out) {
          if (path == MANIFEST_PATH) {
            const std::string json = "{\"version\": \"" + f.manifest.version + "\", \"sha256\": \"" +
                                     f.manifest.sha256 + "\", \"size\": " + std::to_string(f.manifest.size) + "}";
            out.write(ok_head("Content-Length: " + std::to_string(json.size()) + "\r\n") + json);
          } else if (path == LAUNCHER_DOWNLOAD_PATH) {
            launcher_(out);
          } else {
            out.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
          }
        });
    f.base_url_override = server->base_url();
    s.server.base_url = server->base_url();
    return f.run(s);
  }

  // The old launcher and its state as they were; a temporary file left
  // behind holds only a start of what the server sent, within the size.
  void expect_nothing_lost() const {
    EXPECT_EQ(read_file(f.launcher()), OLD_LAUNCHER);
    EXPECT_EQ(file_mode(f.launcher()), 0755U);
    EXPECT_EQ(read_file(f.state()), state_bytes("1.0"));
    EXPECT_FALSE(exists(f.old()));
  }

  UpdateRun f;
  std::unique_ptr<RawHttpsServer> server;

 private:
  Launcher launcher_;
};

class HostileServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { UpdateRun::init_suite(); }
  static void TearDownTestSuite() { UpdateRun::end_suite(); }
};

// A server that drips the launcher out a byte at a time is dropped once the
// window passes (shortened here from the minute a player gets); a slow link
// that stays above the floor is not.
TEST_F(HostileServers, TrickleIsDroppedASlowLinkIsNot) {
  struct Case {
    const char* name;
    std::size_t block;     // bytes written at a time
    milliseconds pause;    // before each block
    bool completes;
  };
  const Case cases[] = {
      {"40 bytes a second", 1, milliseconds(25), false},
      {"160 KiB a second", 16 * 1024, milliseconds(100), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileRun h([&](RawConnection& out) {
      const std::string& body = h.f.body;
      if (!out.write(ok_head("Content-Length: " + std::to_string(body.size()) + "\r\n"))) {
        return;
      }
      for (std::size_t at = 0; at < body.size(); at += c.block) {
        std::this_thread::sleep_for(c.pause);
        if (!out.write(std::string_view(body).substr(at, c.block))) {
          return;
        }
      }
    });
    // Small enough that the trickle, if never dropped, would still end (and
    // the update succeed) within seconds.
    h.f.body = padded_launcher("2.0", c.completes ? 200 * 1024 : 300);
    h.f.manifest = LauncherManifest{"2.0", sha256_hex(h.f.body), h.f.body.size()};
    WorkerSettings s = h.f.settings();
    s.limits.stalled = seconds(2);

    const Outcome out = h.run(s);

    if (c.completes) {
      EXPECT_EQ(out.final_status, UpdateStatus(Launching{}));
      EXPECT_EQ(read_file(h.f.launcher()), h.f.body);
      continue;
    }
    EXPECT_EQ(out.final_status, UpdateStatus(Failed{"Download failed: error decoding response body"}));
    EXPECT_EQ(out.launched, 0);
    h.expect_nothing_lost();
    // Dropped like any broken connection: what arrived stays in .tmp.
    ASSERT_TRUE(exists(h.f.tmp()));
    const std::string part = read_file(h.f.tmp());
    EXPECT_LT(part.size(), h.f.body.size());
    EXPECT_EQ(part, h.f.body.substr(0, part.size()));
  }
}

}  // namespace
}  // namespace lv::test
