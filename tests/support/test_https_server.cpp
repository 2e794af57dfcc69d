#include "support/test_https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace lv::test {

namespace {

int bound_socket(sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("test socket");
    std::abort();
  }
  return fd;
}

}  // namespace

TestHttpsServer::TestHttpsServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())) {
  // Each answer goes out as soon as it is written, as nginx's does: without
  // it a head and a body written apart wait for the client's delayed ACK,
  // some 40 ms a request on a kept-alive connection.
  server_->set_tcp_nodelay(true);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    seen_.push_back(SeenRequest{req.path, req.version, req.headers, req.remote_port});
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

TestHttpsServer::~TestHttpsServer() {
  release();
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void TestHttpsServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "test server: cannot bind 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is lost on a server whose loop has not begun yet.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One connection that the server accepts and drops (no request in it)
  // shows its loop and its worker threads are up; tests that count threads
  // need them all started beforehand.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::shutdown(fd, SHUT_WR);
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
}

std::string TestHttpsServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::vector<SeenRequest> TestHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<std::string> TestHttpsServer::paths() const {
  std::vector<std::string> out;
  for (const SeenRequest& r : requests()) {
    out.push_back(r.path);
  }
  return out;
}

void TestHttpsServer::wait_until_released() {
  std::unique_lock lock(mutex_);
  released_cv_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
}

void TestHttpsServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

SilentListener::SilentListener() {
  sockaddr_in addr{};
  fd_ = bound_socket(addr);
  port_ = ntohs(addr.sin_port);
  if (::listen(fd_, 16) != 0) {
    std::perror("listen");
    std::abort();
  }
}

SilentListener::~SilentListener() {
  ::close(fd_);
}

int closed_port() {
  sockaddr_in addr{};
  const int fd = bound_socket(addr);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace lv::test
