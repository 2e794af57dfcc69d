#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace lv::test {

// One accepted TLS connection, as a handler of RawHttpsServer sees it.
class RawConnection {
 public:
  RawConnection(SSL* ssl, const std::atomic<bool>& stopping, std::atomic<std::uint64_t>& total)
      : ssl_(ssl), stopping_(stopping), total_(total) {}
  // Writes all of `bytes`; false once the client is gone or the server stops.
  bool write(std::string_view bytes);
  [[nodiscard]] std::uint64_t written() const { return written_; }
  // Set by a handler whose response has no end the client can find: the
  // server then closes the connection after it.
  bool close_after = false;

 private:
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
  std::atomic<std::uint64_t>& total_;
  std::uint64_t written_ = 0;
};

// An HTTPS server on 127.0.0.1 that writes whatever bytes its handler
// chooses, however wrong: a hostile build server. Connections are served one
// at a time; each request's path goes to the handler, which writes the whole
// response (head and body) itself.
class RawHttpsServer {
 public:
  using Handler = std::function<void(const std::string& path, RawConnection& out)>;

  RawHttpsServer(const std::string& cert_file, const std::string& key_file, Handler handler);
  ~RawHttpsServer();
  RawHttpsServer(const RawHttpsServer&) = delete;
  RawHttpsServer& operator=(const RawHttpsServer&) = delete;

  [[nodiscard]] std::string base_url() const;
  // Ends the connection being served and stops accepting; idempotent.
  void stop();
  // Response bytes written so far, over all connections.
  [[nodiscard]] std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  void serve();
  void serve_connection(int fd);

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> bytes_written_{0};
  std::thread thread_;
};

}  // namespace lv::test
