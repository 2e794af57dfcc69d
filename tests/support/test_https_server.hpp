#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lv::test {

// What the server saw of one request.
struct SeenRequest {
  std::string path;
  std::string version;
  httplib::Headers headers;
  int remote_port = -1;
};

// An HTTPS server of the test's own on 127.0.0.1, on a port the kernel
// picks. Register routes through `routes()` before `start()`.
class TestHttpsServer {
 public:
  TestHttpsServer(const std::string& cert_file, const std::string& key_file);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  httplib::Server& routes() { return *server_; }
  void start();
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string base_url() const;

  [[nodiscard]] std::vector<SeenRequest> requests() const;
  [[nodiscard]] std::vector<std::string> paths() const;

  // Handlers that play a stalled server block here until the test is over
  // (or a minute has passed), so the server can always be stopped.
  void wait_until_released();
  void release();

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;  // guarded by mutex_
  std::condition_variable released_cv_;
  bool released_ = false;  // guarded by mutex_
};

// A listening socket on 127.0.0.1 that never accepts or answers: the TCP
// handshake completes in the kernel, the TLS handshake never does.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
[[nodiscard]] int closed_port();

}  // namespace lv::test
