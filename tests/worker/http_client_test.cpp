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

#include "test_https_server.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"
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
  Status open() override {
    const std::lock_guard lock(mutex_);
    chunks_.clear();
    return {};
  }
  Status write(std::string_view chunk) override {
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
  static void SetUpTestSuite() { init_worker_globals(); }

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

  Result<long> get(BodySink& to) {
    HttpClient client(ServerConfig{server_.base_url(), pki_.ca_file}, HttpLimits{});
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
  const Result<long> got = get(sink_);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 200);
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
  const Result<long> got = get(sink_);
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
  const Result<long> got = get(sink_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, std::string(DECODE_BODY_ERROR));
  EXPECT_EQ(sink_.joined(), body.substr(0, cut));
}

TEST_F(HttpClientBody, FailingSinkEndsTheRequestWithItsFailure) {
  const std::string body = pattern_body(2 * BODY_CHUNK_SIZE);
  serve(body);
  sink_.fail_writes = true;
  const Result<long> got = get(sink_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "No space left on device (os error 28)");
}

}  // namespace
}  // namespace lv::test
