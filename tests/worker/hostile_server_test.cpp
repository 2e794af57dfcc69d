// Build servers that misbehave on purpose, written byte by byte: bodies that
// never end or outgrow the manifest's size, sizes that cannot be true, and a
// body that trickles. Each ends promptly in "Download failed: ..." with the
// installed launcher and its state untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "support/raw_https_server.hpp"
#include "support/update_run_fixture.hpp"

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
        shared_pki().server_cert, shared_pki().server_key,
        [this](const std::string& path, RawConnection& out) {
          if (path == MANIFEST_PATH) {
            const std::string json = "{\"version\": \"" + f.manifest.version + "\", \"sha256\": \"" +
                                     f.manifest.sha256 + "\", \"size\": " + std::to_string(f.manifest.size) +
                                     "}";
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
    EXPECT_FALSE(path_exists(f.old()));
  }

  UpdateRun f;
  std::unique_ptr<RawHttpsServer> server;

 private:
  Launcher launcher_;
};

class HostileServers : public ::testing::Test {};

// A server that drips the launcher out a byte at a time is dropped once the
// window passes (shortened here from the minute a player gets); a slow link
// that stays above the floor is not.
TEST_F(HostileServers, TrickleIsDroppedASlowLinkIsNot) {
  struct Case {
    const char* name;
    std::size_t block;   // bytes written at a time
    milliseconds pause;  // before each block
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
    ASSERT_TRUE(path_exists(h.f.tmp()));
    const std::string part = read_file(h.f.tmp()).value_or("");
    EXPECT_LT(part.size(), h.f.body.size());
    EXPECT_EQ(part, h.f.body.substr(0, part.size()));
  }
}

// What an endless body is cut at by the server itself, so that a client that
// never stops still ends (with a hash mismatch) instead of filling the disk.
constexpr std::uint64_t SERVER_CAP = 64ULL << 20;
// What may be in flight on loopback when the client stops reading: socket
// buffers on both sides.
constexpr std::uint64_t IN_FLIGHT = 16ULL << 20;

// Writes filler bytes until the client is gone or SERVER_CAP is reached;
// `frame` wraps each block (for chunked encoding).
void write_endlessly(RawConnection& out,
                     const std::function<std::string(const std::string&)>& frame = nullptr) {
  const std::string block(16 * 1024, 'z');
  while (out.written() < SERVER_CAP && out.write(frame ? frame(block) : block)) {
  }
  out.close_after = true;
}

std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

TEST_F(HostileServers, BodiesPastTheManifestsSizeStopAtOnce) {
  struct Case {
    const char* name;
    std::function<void(RawConnection&, const std::string& body)> launcher;
    std::string message;  // after "Download failed: "; {N} is the manifest's size
  };
  const std::vector<Case> cases = {
      {"endless body",
       [](RawConnection& out, const std::string&) {
         out.write(ok_head("Connection: close\r\n"));
         write_endlessly(out);
       },
       "the server sent more than the {N} bytes expected"},
      {"endless chunked body",
       [](RawConnection& out, const std::string&) {
         out.write(ok_head("Transfer-Encoding: chunked\r\n"));
         write_endlessly(out, chunk);
       },
       "the server sent more than the {N} bytes expected"},
      {"Content-Length 2^62",
       [](RawConnection& out, const std::string&) {
         out.write(ok_head("Content-Length: 4611686018427387904\r\n"));
         write_endlessly(out);
       },
       "the server announced 4611686018427387904 bytes, more than the {N} expected"},
      {"Content-Length past 2^64",
       [](RawConnection& out, const std::string&) {
         out.write(ok_head("Content-Length: 99999999999999999999999\r\n"));
         write_endlessly(out);
       },
       "the server announced 18446744073709551615 bytes, more than the {N} expected"},
      {"chunk size 7fffffffffffffff",
       [](RawConnection& out, const std::string&) {
         out.write(ok_head("Transfer-Encoding: chunked\r\n") + "7fffffffffffffff\r\n");
         write_endlessly(out);
       },
       "the server sent more than the {N} bytes expected"},
      {"the launcher and one byte more, announced",
       [](RawConnection& out, const std::string& body) {
         out.write(ok_head("Content-Length: " + std::to_string(body.size() + 1) + "\r\n") + body + "!");
       },
       "the server announced {N+1} bytes, more than the {N} expected"},
      {"the launcher and one byte more, unannounced",
       [](RawConnection& out, const std::string& body) {
         out.write(ok_head("Connection: close\r\n") + body + "!");
         out.close_after = true;
       },
       "the server sent more than the {N} bytes expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileRun h([&](RawConnection& out) { c.launcher(out, h.f.body); });
    const Outcome out = h.run(h.f.settings());

    const std::uint64_t size = h.f.manifest.size;
    std::string message = "Download failed: " + c.message;
    for (const auto& [key, value] :
         {std::pair<std::string, std::uint64_t>{"{N+1}", size + 1}, {"{N}", size}}) {
      if (const std::size_t at = message.find(key); at != std::string::npos) {
        message.replace(at, key.size(), std::to_string(value));
      }
    }
    EXPECT_EQ(out.final_status, UpdateStatus(Failed{message}));
    EXPECT_EQ(out.launched, 0);
    h.expect_nothing_lost();
    if (path_exists(h.f.tmp())) {
      EXPECT_LE(read_file(h.f.tmp()).value_or("").size(), size);
    }
    std::uint64_t most_shown = 0;
    for (const UpdateStatus& w : out.writes) {
      if (const auto* d = std::get_if<Downloading>(&w)) {
        most_shown = std::max(most_shown, d->downloaded);
      }
    }
    EXPECT_LE(most_shown, size);
    // The client stopped reading: the server could not push much past it.
    h.server->stop();
    EXPECT_LT(h.server->bytes_written(), size + IN_FLIGHT);
  }
}

}  // namespace
}  // namespace lv::test
