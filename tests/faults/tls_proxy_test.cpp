// Certificates the client must refuse, and the way out through a proxy: a
// real tinyproxy of the test's own carries the manifest and the launcher
// download (CONNECT tunnels, counted in its log), and no_proxy sends the
// requests past a dead proxy straight to the server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "support/fault_tracing.hpp"
#include "support/update_run_fixture.hpp"

namespace lv::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string TINYPROXY = "/usr/bin/tinyproxy";
constexpr std::string_view M = MANIFEST_PATH;
constexpr std::string_view D = LAUNCHER_DOWNLOAD_PATH;

class Tls : public ::testing::Test {};

TEST_F(Tls, BadCertificatesAreRefused) {
  struct Case {
    const char* name;
    std::string TestPki::* cert;
    std::string TestPki::* key;
  };
  const Case certs[] = {
      {"expired", &TestPki::expired_cert, &TestPki::expired_key},
      {"wrong host", &TestPki::wrong_host_cert, &TestPki::wrong_host_key},
      {"untrusted CA", &TestPki::untrusted_cert, &TestPki::untrusted_key},
  };
  for (const Case& c : certs) {
    for (const bool installed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (installed ? ", launcher installed" : ", no launcher"));
      UpdateRun f;
      f.prepare();
      f.start_server(shared_pki().*c.cert, shared_pki().*c.key);
      if (installed) {
        f.install(OLD_LAUNCHER, "1.0");
      }
      const Outcome out = f.run();
      EXPECT_TRUE(f.server->paths().empty()) << "a request got through";
      if (installed) {
        // The manifest is out of reach: the installed launcher starts as it is.
        EXPECT_TRUE(std::holds_alternative<Launching>(out.final_status))
            << ::testing::PrintToString(out.final_status);
        EXPECT_EQ(out.launched, 1);
        EXPECT_EQ(read_file(f.launcher()), OLD_LAUNCHER);
      } else {
        EXPECT_EQ(out.final_status,
                  UpdateStatus{Failed{"Cannot reach update server: error sending request for url (" +
                                      f.manifest_url() + ")"}});
        EXPECT_FALSE(path_exists(f.launcher()));
      }
    }
  }
}

TEST_F(Tls, DownloadRedirectedToAnExpiredCertificateIsRefused) {
  UpdateRun expired_host;
  expired_host.prepare();
  expired_host.start_server(shared_pki().expired_cert, shared_pki().expired_key);
  UpdateRun f;
  f.prepare();
  f.launcher_redirect = expired_host.base_url() + "/elsewhere/lv-launcher";
  f.start_server();
  f.install(OLD_LAUNCHER, "1.0");
  const Outcome out = f.run();
  EXPECT_EQ(out.final_status, UpdateStatus{Failed{"Download failed: error sending request for url (" +
                                                  f.launcher_url() + ")"}});
  EXPECT_EQ(out.launched, 0);
  EXPECT_TRUE(expired_host.server->paths().empty());
  EXPECT_EQ(read_file(f.launcher()), OLD_LAUNCHER);
  EXPECT_EQ(read_file(f.state()), state_bytes("1.0"));
  EXPECT_FALSE(path_exists(f.tmp()));
}

// A tinyproxy of the test's own on 127.0.0.1, on a port free at run time,
// logging each request; stopped (SIGTERM) when the object goes.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& dir) : log_(dir + "/tinyproxy.log") {
    port_ = closed_port();
    const std::string conf = dir + "/tinyproxy.conf";
    // A constructor cannot stop the test: a failed write shows as its own failure.
    EXPECT_OK(write_file(
        conf, "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" + log_ +
                  "\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\n"));
    lv::test::SpawnOptions options = lv::test::command({TINYPROXY, "-d", "-c", conf});
    options.stdout_file = dir + "/tinyproxy.out";
    options.stderr_file = options.stdout_file;
    child_ = lv::test::ChildProcess::spawn(options).value_or(lv::test::ChildProcess());
    // Ready once it accepts a connection.
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (!accepts() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  ~Tinyproxy() { child_.stop(); }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  // Tunnels opened to 127.0.0.1:port, as its log records them.
  [[nodiscard]] int connects_to(int port) const {
    const std::string needle = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1";
    const std::string log = read_file(log_).value_or("");
    int n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  std::string log_;
  int port_ = -1;
  lv::test::ChildProcess child_;
};

class Proxies : public ::testing::Test {};

// First installs through the proxy, named by each variable libcurl reads.
TEST_F(Proxies, ManifestAndDownloadGoThroughTheProxy) {
  if (!have_program(TINYPROXY)) {
    GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh)";
  }
  for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) {
    SCOPED_TRACE(variable);
    UpdateRun f;
    f.prepare();
    f.start_server();
    Tinyproxy proxy(f.home.path());
    ASSERT_TRUE(proxy.accepts());
    EnvChanges env = without_proxies();
    env[variable] = proxy.url();
    const ProcessOutput end =
        run_to_end({UPDATE_ONCE_PATH, f.install_dir, f.base_url(), shared_pki().ca_file}, env);
    EXPECT_TRUE(end.exited(0)) << end.err;
    EXPECT_EQ(read_file(f.launcher()), f.body);
    EXPECT_EQ(read_file(f.state()), state_bytes("2.0"));

    // Both requests came over the connections the proxy opened: one tunnel
    // (the download reuses the manifest's connection), one client port.
    const std::vector<SeenRequest> seen = f.server->requests();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].path, M);
    EXPECT_EQ(seen[1].path, f.digest_path());
    std::set<int> client_ports;
    for (const SeenRequest& r : seen) {
      client_ports.insert(r.remote_port);
    }
    EXPECT_EQ(proxy.connects_to(f.server->port()), 1);
    EXPECT_EQ(client_ports.size(), 1U);
  }
}

TEST_F(Proxies, NoProxyGoesStraightToTheServer) {
  struct Case {
    const char* name;
    EnvChanges extra;
    bool reaches_server;
  };
  const int dead = closed_port();
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(dead);
  const Case cases[] = {
      // The control: the dead proxy alone stops every request.
      {"dead proxy", {{"https_proxy", dead_proxy}}, false},
      {"no_proxy names the host", {{"https_proxy", dead_proxy}, {"no_proxy", "127.0.0.1"}}, true},
      {"NO_PROXY names the host", {{"https_proxy", dead_proxy}, {"NO_PROXY", "127.0.0.1"}}, true},
      {"no_proxy is *", {{"https_proxy", dead_proxy}, {"no_proxy", "*"}}, true},
      {"no_proxy names another host", {{"https_proxy", dead_proxy}, {"no_proxy", "example.invalid"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRun f;
    f.prepare();
    f.start_server();
    EnvChanges env = without_proxies();
    for (const auto& [name, value] : c.extra) {
      env[name] = value;
    }
    const ProcessOutput end =
        run_to_end({UPDATE_ONCE_PATH, f.install_dir, f.base_url(), shared_pki().ca_file}, env);
    if (c.reaches_server) {
      EXPECT_TRUE(end.exited(0)) << end.err;
      EXPECT_EQ(f.server->paths(), f.with_digest_requests({std::string(M), std::string(D)}));
      EXPECT_EQ(read_file(f.launcher()), f.body);
    } else {
      EXPECT_TRUE(end.exited(3));
      EXPECT_EQ(end.err,
                "Cannot reach update server: error sending request for url (" + f.manifest_url() + ")\n");
      EXPECT_TRUE(f.server->paths().empty());
      EXPECT_FALSE(path_exists(f.launcher()));
    }
  }
}

}  // namespace
}  // namespace lv::test
