#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "worker/server_config.hpp"

namespace lv {

// Time limits of one run's transfers. The defaults are meant for a player on
// a slow or flaky link: they only fire when the server is plainly not
// answering, and each one ends in the failure the caller already handles
// (start the installed launcher, or show the failure with "Retry").
struct HttpLimits {
  // TCP connect plus TLS handshake. 30 s covers several lost SYNs (Linux
  // retries after 1, 3, 7 and 15 s) on a congested or satellite link.
  std::chrono::milliseconds connect{30'000};
  // A transfer that stays slower than `low_speed_floor` bytes a second for
  // this long is given up. 60 s rides out a Wi-Fi roam or a mobile hand-over.
  std::chrono::seconds stalled{60};
  // 4 KiB/s (32 kbit/s) is half of what a throttled mobile plan (64 kbit/s)
  // or an EDGE link still carries, and libcurl judges the current speed, so a
  // working link has to stay under it for the whole minute to be cut off. A
  // server that trickles a few bytes a second (the slow-retrieval attack)
  // never reaches it and is dropped after a minute, where a floor of one byte
  // a second would keep the download open for ever; one just above the floor
  // ends with the manifest's size (the download never runs past it).
  long low_speed_floor = 4096;
  // A body that brings no byte at all for this long is given up as a lost
  // connection, which the download resumes at once. Packets that stop with
  // no reset (a NAT or firewall that forgot the connection, a Wi-Fi roam)
  // would otherwise cost the whole `stalled` minute; a line that is slow but
  // moving is still judged by the floor above. 20 s is several TCP
  // retransmissions on any working link.
  std::chrono::milliseconds silent{20'000};
  // The manifest request as a whole (connect, redirects, head and body). A
  // manifest is well under a kilobyte, so a minute is plenty on any link, and
  // a player with a launcher installed waits at most this long before it
  // starts. The launcher download has no overall limit: it may rightly take
  // an hour on a slow line, and it shows its progress meanwhile.
  std::chrono::milliseconds manifest_total{60'000};
};

// libcurl hands over a body as it decrypts it, one TLS record (16 KiB) at a
// time. Each chunk costs the sink a write and a status update, so the client
// gathers records into chunks of up to BODY_CHUNK_SIZE bytes: large enough
// that the per-chunk work vanishes next to the transfer, small enough that
// a chunk is still in the core's own cache while it is copied in, written
// to the file and hashed. Measured on a 512 MiB update: at 256 KiB and at
// 1 MiB the copy into the page cache alone took almost as much CPU time as
// all of `curl -o` on the same download (each byte fetched from memory
// again for the copy, the write and the hash); at 64 KiB or 128 KiB the
// worker's CPU time fell by about 40 %, to curl's plus the hash.
inline constexpr std::size_t BODY_CHUNK_SIZE = std::size_t{64} << 10;
// It never holds bytes back for longer than this (give or take libcurl's
// once-a-second progress call while no data arrives), so progress on a slow
// link still moves several times a second.
inline constexpr std::chrono::milliseconds BODY_CHUNK_DELAY{50};

// What a sink learns of the final response's head before its body.
struct ResponseHead {
  long status = 0;
  // The response's validator, to ask for the rest of this very file later:
  // its ETag, else its Last-Modified, as the server wrote it (without the
  // field's name and surrounding white space); empty when it sent neither.
  std::string validator;
  // A 206's Content-Range ("bytes FIRST-LAST/COMPLETE"): where its body
  // starts in the file, and the file's whole length (none for "*"). Both
  // none when the field is missing or not of that form.
  std::optional<std::uint64_t> range_start;
  std::optional<std::uint64_t> range_complete;
};

// The rest of a file, from byte `from` on ("Range: bytes=from-"), only while
// it is still the file `if_range` names ("If-Range"; a changed file comes
// whole, with 200). `from` of zero asks for the whole body, as a plain GET.
struct RangeRequest {
  std::uint64_t from = 0;
  std::string if_range;
};

// Where a response body goes, chunk by chunk, as the client delivers it.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once, after a final response head with a status below 400 (or
  // 600 and above) arrived and before the first chunk; also for an empty
  // body. A failure ends the transfer before any of the body is taken.
  [[nodiscard]] virtual Result<void> open(const ResponseHead& head) = 0;
  // One chunk of the body, in order, of at most BODY_CHUNK_SIZE bytes. A
  // failure ends the transfer and is what the request returns. When a
  // transfer breaks off, the bytes that did arrive are still written first.
  [[nodiscard]] virtual Result<void> write(std::string_view chunk) = 0;
};

// Keeps the body in memory, up to `cap` bytes; a longer body fails the
// request as "error decoding response body".
class MemorySink final : public BodySink {
 public:
  explicit MemorySink(std::size_t cap) : cap_(cap) {}
  [[nodiscard]] Result<void> open(const ResponseHead& head) override;
  [[nodiscard]] Result<void> write(std::string_view chunk) override;
  [[nodiscard]] const std::string& body() const noexcept { return body_; }

 private:
  std::size_t cap_;
  std::string body_;
};

// No limit on the size of a response body.
inline constexpr std::uint64_t NO_BODY_LIMIT = std::numeric_limits<std::uint64_t>::max();

// Test seam: asked with the name of each libcurl option the client sets
// ("CURLOPT_PROTOCOLS_STR"); true makes that setting count as refused, as an
// older libcurl refuses an option it does not know.
using RefuseSetting = std::function<bool(std::string_view option)>;

// The body-decoding failure text shared by the client and its callers.
inline constexpr std::string_view DECODE_BODY_ERROR = "error decoding response body";

// The HTTPS client of one update run: one easy handle, so the manifest and
// the download share a connection. Every setting lives in the constructor,
// so no request can go out with one forgotten, and every one is checked: if
// libcurl refuses any (an older libcurl that does not know it), or no root
// certificates can be found, every request fails before anything is sent.
// Blocking; one thread at a time.
class HttpClient {
 public:
  HttpClient(const ServerConfig& server, const HttpLimits& limits, RefuseSetting refuse = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url` into `sink`, waiting for the whole body. `total_limit` of zero
  // means no limit on the request as a whole. A body that announces more
  // than `body_limit` bytes (Content-Length) fails before the sink is
  // opened; one that runs past it fails at once, before the sink sees a
  // byte beyond it. Succeeds once the whole body of a final response with
  // a status below 400 (or 600 and above) reached the sink; otherwise fails
  // as the update sequence shows it: "error sending request for url (...)", "error
  // following redirect for url (...)", the status error, "error decoding
  // response body", the body-limit failures, the missing-roots failure, or
  // the sink's own failure. The kind tells them apart: HTTP_STATUS with the
  // status for an error status, TRANSPORT for a request that could not be
  // made, TIMED_OUT for a time limit (the whole request's or the trickle
  // floor's), CONNECTION_LOST for a body that broke off (a reset, a close
  // before the announced end, a body gone silent for `silent`), DECODE for a
  // body that overran a MemorySink, BOUND_EXCEEDED for a body over
  // `body_limit`, and the sink's own kind for its failures.
  //
  // With a `range`, the request asks for the rest of the file from
  // `range.from` on; `body_limit` then stays the limit of the whole file, so
  // a 206 body may carry at most `body_limit - range_start` bytes, and a 200
  // (the whole file) at most `body_limit`.
  [[nodiscard]] Result<void> get(const std::string& url, BodySink& sink,
                                 std::chrono::milliseconds total_limit,
                                 std::uint64_t body_limit = NO_BODY_LIMIT, const RangeRequest& range = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lv
