#include "worker/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "core/decimal.hpp"
#include "worker/system_roots.hpp"

// The oldest libcurl whose options the client sets: CURLOPT_QUICK_EXIT came
// in 7.87.0 (CURLOPT_PROTOCOLS_STR in 7.85.0, CURLOPT_CAINFO_BLOB in 7.77.0).
// An older libcurl under the same soname at run time refuses them, which
// fails every request (see apply_settings).
static_assert(LIBCURL_VERSION_NUM >= 0x075700, "libcurl 7.87.0 or later is required");

namespace lv {

namespace {

struct ReasonPhrase {
  long code;
  std::string_view text;
};

// The standard phrases of the codes that can fail a request (400 to 599).
constexpr ReasonPhrase REASON_PHRASES[] = {
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

bool is_error_status(long code) {
  return code >= 400 && code <= 599;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != prefix[i]) {
      return false;
    }
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// What the callbacks of one request learn about the response.
struct Transfer {
  BodySink* sink = nullptr;
  std::uint64_t body_limit = NO_BODY_LIMIT;  // of the whole file
  ResponseHead head;                         // of the head being read
  std::uint64_t received = 0;                // body bytes taken from libcurl
  long head_code = 0;                        // status line of the head being read
  bool head_has_location = false;
  std::optional<std::uint64_t> head_content_length;
  bool redirect_seen = false;      // a 3xx head with a Location that was followed
  bool opened = false;             // the final head passed; the sink is open
  long error_status = 0;           // the final head's status when 400 to 599
  std::string etag;                // of the head being read
  std::string last_modified;       // of the head being read
  std::optional<Failure> failure;  // from the sink
  std::string gathered;            // body bytes not yet given to the sink
  Clock::time_point last_chunk;    // when the sink was last given a chunk
  Clock::time_point last_byte;     // when the body last brought a byte
  Clock::duration silent_limit{};  // how long the body may bring nothing
  bool went_silent = false;        // ended because no byte came for silent_limit

  // Gives the gathered bytes to the sink as one chunk; false when it fails.
  bool deliver() {
    last_chunk = Clock::now();
    if (gathered.empty()) {
      return true;
    }
    Result<void> s = sink->write(gathered);
    gathered.clear();
    if (!s) {
      failure = std::move(s.error());
      return false;
    }
    return true;
  }

  // The final head is in: stop on an error status (before the sink sees
  // anything), else open the sink.
  bool accept_final_head() {
    if (is_error_status(head_code)) {
      error_status = head_code;
      return false;
    }
    head.status = head_code;
    // A part of the file may be no longer than what is left of the whole
    // after where it starts: the limit holds for the file, however its
    // bytes arrive.
    if (head_code == 206 && head.range_start) {
      if (*head.range_start > body_limit) {
        failure = fail(FailureKind::BOUND_EXCEEDED, "the server sent a part from byte " +
                                                        std::to_string(*head.range_start) + ", past the " +
                                                        std::to_string(body_limit) + " bytes expected");
        return false;
      }
      body_limit -= *head.range_start;
    }
    // A size that cannot be right ends it before a byte is stored.
    if (head_content_length && *head_content_length > body_limit) {
      failure = fail(FailureKind::BOUND_EXCEEDED,
                     "the server announced " + std::to_string(*head_content_length) +
                         " bytes, more than the " + std::to_string(body_limit) + " expected");
      return false;
    }
    if (Result<void> s = sink->open(head); !s) {
      failure = std::move(s.error());
      return false;
    }
    opened = true;
    gathered.reserve(BODY_CHUNK_SIZE);
    last_chunk = Clock::now();
    last_byte = last_chunk;
    return true;
  }
};

// Parses the code of "HTTP/1.1 404 Not Found"; 0 when there is none.
long parse_status_code(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) {
    return 0;
  }
  long code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      return 0;
    }
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// The value of a "Name: value" head line, without the white space around it.
std::string_view field_value(std::string_view line) {
  std::string_view v = line.substr(line.find(':') + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
    v.remove_prefix(1);
  }
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  return v;
}

// Decimal digits alone; the largest value for a number too large to hold
// (it can only fail a limit), nothing when it is not a number.
std::optional<std::uint64_t> parse_size(std::string_view v) {
  if (const std::optional<std::uint64_t> value = parse_decimal(v)) {
    return value;
  }
  if (!v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos) {
    return NO_BODY_LIMIT;
  }
  return std::nullopt;
}

// The value of a "Content-Length:" line.
std::optional<std::uint64_t> parse_content_length(std::string_view line) {
  return parse_size(field_value(line));
}

// "bytes FIRST-LAST/COMPLETE" (COMPLETE may be "*") into `head`; anything
// else leaves it without a range, which no resumed download accepts.
void parse_content_range(std::string_view v, ResponseHead& head) {
  if (!v.starts_with("bytes ")) {
    return;
  }
  v.remove_prefix(6);
  const std::size_t dash = v.find('-');
  const std::size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return;
  }
  const std::optional<std::uint64_t> first = parse_size(v.substr(0, dash));
  const std::optional<std::uint64_t> last = parse_size(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) {
    return;
  }
  const std::string_view complete = v.substr(slash + 1);
  if (complete != "*") {
    const std::optional<std::uint64_t> length = parse_size(complete);
    if (!length || *last >= *length) {
      return;
    }
    head.range_complete = length;
  }
  head.range_start = first;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (t.opened) {
    return n;  // trailers after a chunked body
  }
  if (line.starts_with("HTTP/")) {
    t.head_code = parse_status_code(line);
    t.head_has_location = false;
    t.head_content_length.reset();
    t.head = ResponseHead{};
    t.etag.clear();
    t.last_modified.clear();
  } else if (line == "\r\n" || line == "\n") {
    if (t.head_code >= 100 && t.head_code <= 199) {
      return n;  // interim head; the real one follows
    }
    if (t.head_code >= 300 && t.head_code <= 399 && t.head_has_location) {
      t.redirect_seen = true;  // libcurl goes on to the new location
      return n;
    }
    t.head.validator = !t.etag.empty() ? t.etag : t.last_modified;
    if (!t.accept_final_head()) {
      return 0;
    }
  } else if (starts_with_ci(line, "etag:")) {
    t.etag = field_value(line);
  } else if (starts_with_ci(line, "last-modified:")) {
    t.last_modified = field_value(line);
  } else if (starts_with_ci(line, "content-range:")) {
    parse_content_range(field_value(line), t.head);
  } else if (starts_with_ci(line, "location:")) {
    t.head_has_location = true;
  } else if (starts_with_ci(line, "content-length:")) {
    t.head_content_length = parse_content_length(line);
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.opened && !t.accept_final_head()) {
    return 0;
  }
  // Past the limit nothing more is taken: a server sending without end
  // must not fill the player's disk.
  if (n > t.body_limit - t.received) {
    t.failure = fail(FailureKind::BOUND_EXCEEDED,
                     "the server sent more than the " + std::to_string(t.body_limit) + " bytes expected");
    return 0;
  }
  t.received += n;
  t.last_byte = Clock::now();
  std::string_view rest(data, n);
  while (!rest.empty()) {
    const std::size_t take = std::min(rest.size(), BODY_CHUNK_SIZE - t.gathered.size());
    t.gathered.append(rest.substr(0, take));
    rest.remove_prefix(take);
    if ((t.gathered.size() == BODY_CHUNK_SIZE || Clock::now() - t.last_chunk >= BODY_CHUNK_DELAY) &&
        !t.deliver()) {
      return 0;
    }
  }
  return n;
}

// libcurl calls this at least once a second, also while no data arrives: the
// bytes gathered before a pause reach the sink without waiting for more.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.opened && !t.gathered.empty() && Clock::now() - t.last_chunk >= BODY_CHUNK_DELAY && !t.deliver()) {
    return 1;  // the sink failed: end the transfer
  }
  if (t.opened && t.silent_limit > Clock::duration::zero() && Clock::now() - t.last_byte >= t.silent_limit) {
    t.went_silent = true;
    return 1;  // a connection that carries nothing is lost, whatever TCP thinks
  }
  return 0;
}

// One libcurl option and its value. The name is what a refused setting is
// reported as, and what the test seam is asked with.
struct Setting {
  CURLoption option;
  const char* name;
  std::variant<long, const char*, void*, curl_blob*, curl_slist*, curl_write_callback, curl_xferinfo_callback>
      value;
};

#define LV_SETTING(option, value) (Setting{option, #option, value})

// Sets each option in turn. The first one libcurl refuses (or the seam
// refuses) ends it with a failure naming it; the caller then sends nothing.
Result<void> apply_settings(CURL* h, std::span<const Setting> settings, const RefuseSetting& refuse) {
  for (const Setting& s : settings) {
    CURLcode rc = std::visit([&](auto value) { return curl_easy_setopt(h, s.option, value); }, s.value);
    if (rc == CURLE_OK && refuse && refuse(s.name)) {
      rc = CURLE_UNKNOWN_OPTION;
    }
    if (rc != CURLE_OK) {
      return std::unexpected(fail(std::string("libcurl refused ") + s.name + ": " + curl_easy_strerror(rc)));
    }
  }
  return {};
}

// The standard reason phrase of an HTTP status code ("Not Found"), or an
// empty view when the code has none.
std::string_view http_reason_phrase(long code) {
  for (const ReasonPhrase& r : REASON_PHRASES) {
    if (r.code == code) {
      return r.text;
    }
  }
  return {};
}

// "HTTP status client error (404 Not Found) for url (...)" and the like.
std::string http_status_error_message(long code, std::string_view url) {
  std::string text = code < 500 ? "HTTP status client error (" : "HTTP status server error (";
  text += std::to_string(code);
  if (const std::string_view reason = http_reason_phrase(code); !reason.empty()) {
    text += ' ';
    text += reason;
  }
  text += ") for url (";
  text += url;
  text += ')';
  return text;
}

}  // namespace

Result<void> MemorySink::open(const ResponseHead&) {
  body_.clear();
  return {};
}

Result<void> MemorySink::write(std::string_view chunk) {
  if (chunk.size() > cap_ - body_.size()) {
    return std::unexpected(
        fail(FailureKind::DECODE, std::string(DECODE_BODY_ERROR), fail("response body over the cap")));
  }
  body_.append(chunk);
  return {};
}

struct HttpClient::Impl {
  CURL* handle = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  RefuseSetting refuse;
  // Why no request may be sent: no root certificates to verify the server
  // with (shown as it is: it says more than "error sending request"), or a
  // setting libcurl refused.
  std::optional<Failure> no_roots;
  std::optional<Failure> unusable;
  std::chrono::milliseconds silent{};
};

HttpClient::HttpClient(const ServerConfig& server, const HttpLimits& limits, RefuseSetting refuse)
    : impl_(new Impl) {
  impl_->refuse = std::move(refuse);
  impl_->silent = limits.silent;
  CURL* h = curl_easy_init();
  impl_->handle = h;
  if (h == nullptr) {
    impl_->unusable = fail("cannot create a transfer handle");
    return;
  }

  // Whom to trust. With a CA compiled in, that CA alone: libcurl copies the
  // bytes, and its built-in bundle path and directory are cleared so nothing
  // on the player's disk can add to them. Without one, the system's roots,
  // found wherever this distribution keeps them.
  curl_blob ca_blob{const_cast<char*>(server.ca_pem.data()), server.ca_pem.size(), CURL_BLOB_COPY};
  SystemRoots roots;
  if (server.ca_pem.empty()) {
    Result<SystemRoots> found =
        find_system_roots(trust_environment_from_process(), distribution_root_candidates());
    if (!found) {
      impl_->no_roots = std::move(found.error());
      impl_->no_roots->kind = FailureKind::TRANSPORT;
      return;
    }
    roots = std::move(*found);
  }
  // libcurl copies string settings, so the configuration's own is enough.
  const auto path_or_null = [](const std::string& p) -> const char* {
    return p.empty() ? nullptr : p.c_str();
  };

  const Setting settings[] = {
      // Signals stay with the program: libcurl must not install handlers or
      // use alarm() for timeouts from a worker thread.
      LV_SETTING(CURLOPT_NOSIGNAL, 1L),
      LV_SETTING(CURLOPT_ERRORBUFFER, static_cast<void*>(impl_->error_text)),

      // HTTPS only, for the request and every redirect: a redirect to http://
      // would let anyone on the path serve the launcher that is then run.
      LV_SETTING(CURLOPT_PROTOCOLS_STR, "https"),
      LV_SETTING(CURLOPT_REDIR_PROTOCOLS_STR, "https"),
      LV_SETTING(CURLOPT_FOLLOWLOCATION, 1L),
      LV_SETTING(CURLOPT_MAXREDIRS, 10L),

      // Plain GET over HTTP/1.1 (also the only protocol offered in ALPN). No
      // Accept-Encoding: libcurl then sends only "Accept: */*" besides the
      // User-Agent, and bodies arrive exactly as the server stored them.
      LV_SETTING(CURLOPT_HTTPGET, 1L),
      LV_SETTING(CURLOPT_USERAGENT, server.user_agent.c_str()),
      LV_SETTING(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
      LV_SETTING(CURLOPT_HTTP_CONTENT_DECODING, 0L),
      // A proxy's "200 Connection established" head is not the server's.
      LV_SETTING(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),

      // Verify the server against exactly the roots chosen above.
      LV_SETTING(CURLOPT_SSL_VERIFYPEER, 1L),
      LV_SETTING(CURLOPT_SSL_VERIFYHOST, 2L),
      LV_SETTING(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)),
      LV_SETTING(CURLOPT_CAINFO, path_or_null(roots.file)),
      LV_SETTING(CURLOPT_CAPATH, path_or_null(roots.dir)),
      LV_SETTING(CURLOPT_CAINFO_BLOB, server.ca_pem.empty() ? nullptr : &ca_blob),
      // Proxies: libcurl reads https_proxy, all_proxy and no_proxy itself.

      LV_SETTING(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())),
      LV_SETTING(CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_floor),
      LV_SETTING(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stalled.count())),
      // After a limit fires during name resolution, wait for the resolver
      // thread rather than leave it behind: a worker ends with no thread of
      // its own.
      LV_SETTING(CURLOPT_QUICK_EXIT, 0L),

      LV_SETTING(CURLOPT_HEADERFUNCTION, &on_header),
      LV_SETTING(CURLOPT_WRITEFUNCTION, &on_body),
      LV_SETTING(CURLOPT_XFERINFOFUNCTION, &on_progress),
      LV_SETTING(CURLOPT_NOPROGRESS, 0L),
  };
  if (Result<void> s = apply_settings(h, settings, impl_->refuse); !s) {
    impl_->unusable = std::move(s.error());
  }
}

HttpClient::~HttpClient() {
  if (impl_->handle != nullptr) {
    curl_easy_cleanup(impl_->handle);
  }
}

Result<void> HttpClient::get(const std::string& url, BodySink& sink, std::chrono::milliseconds total_limit,
                             std::uint64_t body_limit, const RangeRequest& range) {
  const std::string sending = "error sending request for url (" + url + ")";
  if (impl_->no_roots) {
    return std::unexpected(*impl_->no_roots);
  }
  if (impl_->unusable) {
    return std::unexpected(fail(FailureKind::TRANSPORT, sending, *impl_->unusable));
  }
  CURL* h = impl_->handle;
  Transfer t;
  t.sink = &sink;
  t.body_limit = body_limit;
  t.silent_limit = impl_->silent;
  impl_->error_text[0] = '\0';
  // The range asked for, as header lines of this request alone (libcurl
  // copies none of them, so the list lives until the handle lets go of it
  // below). A validator with a line break in it would end the head early:
  // such a range is not asked for, and the whole file comes.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> fields(nullptr, &curl_slist_free_all);
  const bool ranged =
      range.from > 0 && !range.if_range.empty() && range.if_range.find_first_of("\r\n") == std::string::npos;
  if (ranged) {
    for (const std::string& line :
         {"Range: bytes=" + std::to_string(range.from) + "-", "If-Range: " + range.if_range}) {
      curl_slist* more = curl_slist_append(fields.get(), line.c_str());
      if (more == nullptr) {
        return std::unexpected(
            fail(FailureKind::TRANSPORT, sending, fail("out of memory for the request head")));
      }
      (void)fields.release();
      fields.reset(more);
    }
  }
  const Setting request[] = {
      LV_SETTING(CURLOPT_URL, url.c_str()),
      LV_SETTING(CURLOPT_HTTPHEADER, fields.get()),
      LV_SETTING(CURLOPT_TIMEOUT_MS, static_cast<long>(total_limit.count())),
      LV_SETTING(CURLOPT_HEADERDATA, static_cast<void*>(&t)),
      LV_SETTING(CURLOPT_WRITEDATA, static_cast<void*>(&t)),
      LV_SETTING(CURLOPT_XFERINFODATA, static_cast<void*>(&t)),
  };
  if (Result<void> s = apply_settings(h, request, impl_->refuse); !s) {
    return std::unexpected(fail(FailureKind::TRANSPORT, sending, std::move(s.error())));
  }
  const CURLcode rc = curl_easy_perform(h);
  // The rest of the body; after a broken transfer too, so the bytes that did
  // arrive reach the sink as they would have without the gathering.
  if (t.opened && !t.failure) {
    t.deliver();
  }
  const Setting detach[] = {
      LV_SETTING(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr)),
      LV_SETTING(CURLOPT_HEADERDATA, static_cast<void*>(nullptr)),
      LV_SETTING(CURLOPT_WRITEDATA, static_cast<void*>(nullptr)),
      LV_SETTING(CURLOPT_XFERINFODATA, static_cast<void*>(nullptr)),
  };
  if (Result<void> s = apply_settings(h, detach, impl_->refuse); !s) {
    // The handle may still point at this call's state: never use it again.
    impl_->unusable = std::move(s.error());
  }

  if (rc == CURLE_OK && !t.opened && !t.failure && t.error_status == 0) {
    // No final head reached the header callback: judge the code libcurl saw.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.head_code);
    t.accept_final_head();
  }
  if (t.error_status != 0) {
    return std::unexpected(
        http_status_error(static_cast<int>(t.error_status), http_status_error_message(t.error_status, url)));
  }
  if (t.failure) {
    return std::unexpected(std::move(*t.failure));
  }
  if (rc == CURLE_OK) {
    return {};
  }
  std::string detail = impl_->error_text[0] != '\0' ? impl_->error_text : curl_easy_strerror(rc);
  if (rc == CURLE_TOO_MANY_REDIRECTS ||
      (t.redirect_seen && (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT))) {
    return std::unexpected(
        fail(FailureKind::TRANSPORT, "error following redirect for url (" + url + ")", fail(detail)));
  }
  if (t.went_silent) {
    return std::unexpected(
        fail(FailureKind::CONNECTION_LOST, std::string(DECODE_BODY_ERROR),
             fail("no byte arrived for " + std::to_string(impl_->silent.count()) + " ms")));
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // A time limit that fired (the trickle floor among them) must end the
    // download, or a server sending a byte now and then would hold it for
    // ever; a lost connection may be asked again for the rest.
    return std::unexpected(
        fail(FailureKind::TIMED_OUT, t.opened ? std::string(DECODE_BODY_ERROR) : sending, fail(detail)));
  }
  if (t.opened) {
    return std::unexpected(fail(FailureKind::CONNECTION_LOST, std::string(DECODE_BODY_ERROR), fail(detail)));
  }
  return std::unexpected(fail(FailureKind::TRANSPORT, sending, fail(detail)));
}

#undef LV_SETTING

}  // namespace lv
