// How HttpClient hands a body to its sink: TLS records gathered into chunks
// of at most BODY_CHUNK_SIZE, every byte in order, the gathered bytes passed
// on during a pause in the transfer and after a transfer that broke off, and
// a failing sink ending the request with its own failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/checks.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_https_server.hpp"
#include "support/test_pki.hpp"
#include "worker/http_client.hpp"
#include "worker/update_worker.hpp"

namespace lv::test {
namespace {

constexpr std::size_t RECORD = 16 * 1024;  // what the server writes at a time

std::string pattern_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    body[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  }
  return body;
}

// Keeps every chunk; wakes a waiting server thread once `watch_for` bytes
// are in.
class RecordingSink final : public BodySink {
 public:
  Result<void> open(const ResponseHead&) override {
    const std::lock_guard lock(mutex_);
    chunks_.clear();
    return {};
  }
  Result<void> write(std::string_view chunk) override {
    if (fail_writes) {
      return std::unexpected(fail("No space left on device (os error 28)"));
    }
    const std::lock_guard lock(mutex_);
    chunks_.emplace_back(chunk);
    received_ += chunk.size();
    cv_.notify_all();
    return {};
  }
  // Waits (at most a generous while) until `bytes` have reached the sink.
  bool wait_for(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return received_ >= bytes; });
  }
  std::vector<std::string> chunks() const {
    const std::lock_guard lock(mutex_);
    return chunks_;
  }
  std::string joined() const {
    std::string all;
    for (const std::string& c : chunks()) {
      all += c;
    }
    return all;
  }

  bool fail_writes = false;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;  // guarded by mutex_
  std::size_t received_ = 0;         // guarded by mutex_
};

class HttpClientBody : public ::testing::Test {
 protected:
  HttpClientBody() : pki_(make_test_pki(dir_.path())), server_(pki_.server_cert, pki_.server_key) {}

  // Serves `body` at /body in RECORD pieces. `before_piece(offset)` runs
  // before each piece; returning false drops the connection there.
  void serve(std::string body, std::function<bool(std::size_t)> before_piece = nullptr) {
    body_ = std::move(body);
    server_.routes().Get("/body", [this, before_piece](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this, before_piece](std::size_t offset, std::size_t, httplib::DataSink& out) {
                                 if (offset >= body_.size() || (before_piece && !before_piece(offset))) {
                                   return false;
                                 }
                                 out.write(body_.data() + offset, std::min(RECORD, body_.size() - offset));
                                 return true;
                               });
    });
    server_.start();
  }

  Result<void> get(BodySink& to) {
    HttpClient client(ServerConfig{server_.base_url(), pki_.ca_pem}, HttpLimits{});
    return client.get(url(), to, std::chrono::milliseconds::zero());
  }
  std::string url() const { return server_.base_url() + "/body"; }

  TempDir dir_;
  TestPki pki_;
  // Both outlive the server, whose threads read the body and may wait on
  // the sink.
  std::string body_;
  RecordingSink sink_;
  TestHttpsServer server_;
};

TEST_F(HttpClientBody, GathersRecordsIntoBoundedChunksInOrder) {
  const std::string body = pattern_body(3 * BODY_CHUNK_SIZE + 12345);
  serve(body);
  const Result<void> got = get(sink_);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(sink_.joined(), body);
  std::size_t largest = 0;
  for (const std::string& c : sink_.chunks()) {
    EXPECT_FALSE(c.empty());
    EXPECT_LE(c.size(), BODY_CHUNK_SIZE);
    largest = std::max(largest, c.size());
  }
  // From a local server records arrive far faster than the delay: they are
  // gathered, not passed on one by one.
  EXPECT_GT(largest, RECORD);
}

TEST_F(HttpClientBody, PassesGatheredBytesOnWhileTheServerPauses) {
  // The server sends two records, then holds the rest back until the sink
  // has them; a client that waited for a full chunk would never get there.
  const std::string body = pattern_body(8 * RECORD);
  std::atomic<bool> seen_during_pause{false};
  serve(body, [&](std::size_t offset) {
    if (offset == 2 * RECORD) {
      seen_during_pause = sink_.wait_for(2 * RECORD);
    }
    return true;
  });
  const Result<void> got = get(sink_);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(seen_during_pause);
  EXPECT_EQ(sink_.joined(), body);
}

TEST_F(HttpClientBody, TransferThatBreaksOffStillDeliversWhatArrived) {
  // 3 MiB announced, the connection dropped after 1.5 MiB: the tail that was
  // still being gathered reaches the sink before the failure is returned.
  const std::string body = pattern_body(3 * BODY_CHUNK_SIZE);
  const std::size_t cut = BODY_CHUNK_SIZE + BODY_CHUNK_SIZE / 2;
  serve(body, [cut](std::size_t offset) { return offset < cut; });
  const Result<void> got = get(sink_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, std::string(DECODE_BODY_ERROR));
  // A lost connection, which may be asked again for the rest: not DECODE.
  EXPECT_EQ(got.error().kind, FailureKind::CONNECTION_LOST);
  EXPECT_EQ(sink_.joined(), body.substr(0, cut));
}

TEST_F(HttpClientBody, FailingSinkEndsTheRequestWithItsFailure) {
  const std::string body = pattern_body(2 * BODY_CHUNK_SIZE);
  serve(body);
  sink_.fail_writes = true;
  const Result<void> got = get(sink_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "No space left on device (os error 28)");
}

// A failure says what kind it is, so the caller acts on the kind (a 404 for
// a missing file) and never on the text: each request on one client gets
// its own kind, whatever the one before it got.
TEST_F(HttpClientBody, FailuresCarryTheirKindAndStatus) {
  serve(pattern_body(1000));
  server_.routes().Get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server_.routes().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  HttpClient client(ServerConfig{server_.base_url(), pki_.ca_pem}, HttpLimits{});
  struct Step {
    const char* name;
    std::string url;
    std::uint64_t body_limit;
    bool succeeds;
    FailureKind kind;
    int status;
    std::chrono::milliseconds total_limit{0};  // none
  };
  const Step steps[] = {
      {"no such file", server_.base_url() + "/missing", NO_BODY_LIMIT, false, FailureKind::HTTP_STATUS, 404},
      {"success", url(), NO_BODY_LIMIT, true, FailureKind::UNSPECIFIED, 0},
      {"server error", server_.base_url() + "/broken", NO_BODY_LIMIT, false, FailureKind::HTTP_STATUS, 500},
      {"connection refused", "https://127.0.0.1:" + std::to_string(closed_port()) + "/body", NO_BODY_LIMIT,
       false, FailureKind::TRANSPORT, 0},
      {"body over the limit", url(), 999, false, FailureKind::BOUND_EXCEEDED, 0},
      {"whole request over its time", server_.base_url() + "/slow", NO_BODY_LIMIT, false,
       FailureKind::TIMED_OUT, 0, std::chrono::milliseconds(200)},
      {"no such file again", server_.base_url() + "/missing", NO_BODY_LIMIT, false, FailureKind::HTTP_STATUS,
       404},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    RecordingSink sink;
    const Result<void> got = client.get(step.url, sink, step.total_limit, step.body_limit);
    ASSERT_EQ(got.has_value(), step.succeeds);
    if (!got) {
      EXPECT_EQ(got.error().kind, step.kind);
      EXPECT_EQ(got.error().http_status, step.status);
    }
  }
}

// Every libcurl setting is checked: refusing any one of them, in turn, fails
// the request before it reaches the server. Past the last setting the same
// request goes through, so every setting was reached.
TEST_F(HttpClientBody, RefusedSettingFailsTheRequestBeforeAnythingIsSent) {
  serve(pattern_body(1000));
  std::vector<std::string> refused;
  for (int k = 0;; ++k) {
    SCOPED_TRACE("refusing setting #" + std::to_string(k));
    int seen = 0;
    std::string name;
    HttpClient client(ServerConfig{server_.base_url(), pki_.ca_pem}, HttpLimits{},
                      [&](std::string_view option) {
                        if (seen++ == k) {
                          name = option;
                          return true;
                        }
                        return false;
                      });
    const std::size_t requests_before = server_.requests().size();
    RecordingSink sink;
    const Result<void> got = client.get(url(), sink, std::chrono::milliseconds::zero());
    if (name.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(server_.requests().size(), requests_before + 1);
      break;
    }
    refused.push_back(name);
    if (got) {
      // Refused only after the transfer, while unhooking it from the handle:
      // that request was whole, but the client must not send another.
      RecordingSink again;
      const Result<void> next = client.get(url(), again, std::chrono::milliseconds::zero());
      ASSERT_FALSE(next) << name;
      EXPECT_EQ(next.error().message, "error sending request for url (" + url() + ")") << name;
      EXPECT_EQ(server_.requests().size(), requests_before + 1) << name;
      continue;
    }
    EXPECT_EQ(got.error().message, "error sending request for url (" + url() + ")") << name;
    ASSERT_TRUE(got.error().cause);
    EXPECT_EQ(got.error().cause->message,
              "libcurl refused " + name + ": An unknown option was passed in to libcurl");
    EXPECT_EQ(server_.requests().size(), requests_before) << name;
    EXPECT_TRUE(sink.chunks().empty());
  }
  // Among them the ones whose silent loss would open the transport up.
  for (const char* option : {"CURLOPT_PROTOCOLS_STR", "CURLOPT_REDIR_PROTOCOLS_STR", "CURLOPT_SSL_VERIFYPEER",
                             "CURLOPT_SSL_VERIFYHOST", "CURLOPT_CAINFO", "CURLOPT_CAPATH",
                             "CURLOPT_CAINFO_BLOB", "CURLOPT_LOW_SPEED_LIMIT", "CURLOPT_URL"}) {
    EXPECT_NE(std::find(refused.begin(), refused.end(), option), refused.end()) << option;
  }
}

// Whom the client trusts: a compiled-in CA alone, or without one the
// system's roots (here named by SSL_CERT_FILE, as on a distribution whose
// bundle lies elsewhere).
TEST(HttpClientTrust, CompiledInCaAloneOrTheSystemRoots) {
  TempDir dir;
  const TestPki pki = make_test_pki(dir.path());
  struct Case {
    const char* name;
    bool compiled_in;           // pki's CA compiled in, else none
    std::string ssl_cert_file;  // empty: unset
    bool server_of_other_ca;    // the server's certificate is signed by the other CA
    bool trusted;
  };
  const Case cases[] = {
      {"compiled-in CA", true, "", false, true},
      {"compiled-in CA, the system's bundle trusts the server's other CA", true, pki.other_ca_file, true,
       false},
      {"system bundle from SSL_CERT_FILE", false, pki.ca_file, false, true},
      {"system bundle that does not hold the server's CA", false, pki.other_ca_file, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpsServer server(c.server_of_other_ca ? pki.untrusted_cert : pki.server_cert,
                           c.server_of_other_ca ? pki.untrusted_key : pki.server_key);
    server.routes().Get("/body", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server.start();
    if (c.ssl_cert_file.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ASSERT_EQ(::setenv("SSL_CERT_FILE", c.ssl_cert_file.c_str(), 1), 0);
    }
    HttpClient client(ServerConfig{server.base_url(), c.compiled_in ? pki.ca_pem : ""}, HttpLimits{});
    ::unsetenv("SSL_CERT_FILE");
    MemorySink sink(1000);
    const Result<void> got = client.get(server.base_url() + "/body", sink, std::chrono::milliseconds::zero());
    if (c.trusted) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(sink.body(), "hello");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "error sending request for url (" + server.base_url() + "/body)");
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

}  // namespace
}  // namespace lv::test
