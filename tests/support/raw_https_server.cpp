/*
 * Runs a TLS server on a kernel-chosen loopback port, in one thread that accepts and serves
 * connections one at a time. Each connection's handshake and reads run on a nonblocking socket:
 * request heads are split off at the blank line, and the path from each request line goes to the
 * handler with a RawConnection that counts bytes both per connection and server-wide. Every wait
 * goes through wait_ready, which polls in 50 ms steps and gives up once stopping_ is set, so
 * stop() can join the thread promptly even mid-response.
 */
#include "support/raw_https_server.hpp"

#include "support/setup_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace lv::test {

namespace {

// Any failure aborts the whole test binary with "raw test server: WHAT failed".
void check(bool ok, const char* what) {
  check_or_abort(ok, "raw test server", what);
}

// Waits until `fd` is ready for `events` or the server stops; polling in
// short steps so a stop is seen promptly.
bool wait_ready(int fd, short events, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, events, 0};
    // The 50 ms timeout bounds how long a wait goes on after stop(); an interrupted poll (EINTR)
    // just retries, and any other poll error ends the wait.
    const int n = ::poll(&p, 1, 50);
    if (n > 0) {
      return true;
    }
    if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return false;
}

}  // namespace

bool RawConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping_) {
      return false;
    }
    // On the nonblocking socket SSL_write may take only part; what it took is dropped from `bytes`
    // and added to both this connection's count and the server-wide total.
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
      total_ += static_cast<std::uint64_t>(n);
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    // Only a want-write is waited out; any other error, or a stop during the wait, returns false
    // with the counts showing what went out.
    if (err != SSL_ERROR_WANT_WRITE || !wait_ready(SSL_get_fd(ssl_), POLLOUT, stopping_)) {
      return false;
    }
  }
  return true;
}

RawHttpsServer::RawHttpsServer(const std::string& cert_file, const std::string& key_file, Handler handler)
    : handler_(std::move(handler)) {
  // A client that hangs up mid-body must fail the write, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  check(ctx_ != nullptr, "SSL_CTX_new");
  check(SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) == 1, "certificate");
  check(SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) == 1, "private key");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays zero from the value-initialisation, so bind lets the kernel pick the port and
  // getsockname reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  check(listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            ::listen(listen_fd_, 16) == 0,
        "listen");
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once the context and listening socket it uses are ready.
  thread_ = std::thread([this] { serve(); });
}

RawHttpsServer::~RawHttpsServer() {
  // The serving thread uses listen_fd_ and ctx_, so it is joined before either is released.
  stop();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

void RawHttpsServer::stop() {
  stopping_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string RawHttpsServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

void RawHttpsServer::serve() {
  while (wait_ready(listen_fd_, POLLIN, stopping_)) {
    // SOCK_NONBLOCK makes SSL calls report WANT_READ or WANT_WRITE instead of blocking, so every
    // wait can see stopping_.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // A second client waits in the listen backlog of 16 until this connection ends.
      serve_connection(fd);
      ::close(fd);
    }
  }
}

void RawHttpsServer::serve_connection(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  for (;;) {
    const int rc = SSL_accept(ssl);
    if (rc == 1) {
      break;
    }
    const int err = SSL_get_error(ssl, rc);
    // A handshake error that is neither want-read nor want-write, such as a failed handshake,
    // frees the session and drops the connection.
    const short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0 || !wait_ready(fd, events, stopping_)) {
      SSL_free(ssl);
      return;
    }
  }
  RawConnection out(ssl, stopping_, bytes_written_);
  std::string in;
  char buf[4096];
  while (!out.close_after) {
    // One request head; its body (a GET has none) is not looked for.
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ || !wait_ready(fd, POLLIN, stopping_)) {
        break;
      }
      continue;
    }
    const std::string head = in.substr(0, end);
    // Bytes after the blank line stay in `in`, so pipelined requests are handled in order on later
    // passes.
    in.erase(0, end + 4);
    const std::size_t path_start = head.find(' ');
    const std::size_t path_end = head.find(' ', path_start + 1);
    // For "GET /a/b HTTP/1.1" the spaces are at 3 and 8, giving substr(4, 4) = "/a/b".
    handler_(head.substr(path_start + 1, path_end - path_start - 1), out);
  }
  // Sends the TLS close; serve closes the socket itself afterwards.
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace lv::test
