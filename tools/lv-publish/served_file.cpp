/*
 * Fetches a URL and reports what was served: the status, size, SHA-256, validator and first `keep`
 * bytes of the body. fetch_served_file builds an HttpClient, with a CA bundle from `ca_file` when
 * one is named. It streams the body into CheckingSink, which writes straight into the ServedFile
 * it holds. An HTTP status failure becomes a ServedFile carrying that status instead of an error;
 * only a completed body gets its digest from finish.
 */
#include "served_file.hpp"

#include "core/fd_io.hpp"
#include "core/regular_file.hpp"
#include "formats/file_digest.hpp"
#include "worker/http_client.hpp"

namespace lv {

namespace {

// Counts and hashes the body, keeps its start and the head's validator.
class CheckingSink final : public BodySink {
 public:
  explicit CheckingSink(ServedFile& file, std::size_t keep) : file_(file), keep_(keep) {}
  // Each response head clears the body and the size and restarts the hash, so the fields describe
  // only the body that follows.
  Result<void> open(const ResponseHead& head) override {
    file_.validator = head.validator;
    file_.body.clear();
    file_.size = 0;
    return hash_.reset();
  }
  Result<void> write(std::string_view chunk) override {
    file_.size += chunk.size();
    // Keeps the first `keep` bytes across chunks: with keep 10, chunks of 6 and 8 bytes keep all
    // 6, then 4 of the second.
    if (file_.body.size() < keep_) file_.body.append(chunk.substr(0, keep_ - file_.body.size()));
    return hash_.update(chunk);
  }
  Result<void> finish() {
    auto digest = hash_.finish_hex();
    if (!digest) return std::unexpected(digest.error());
    file_.sha256 = std::move(*digest);
    return {};
  }

 private:
  ServedFile& file_;
  std::size_t keep_;
  Sha256Stream hash_;
};

}  // namespace

Result<ServedFile> fetch_served_file(const std::string& url, const std::string& ca_file, std::size_t keep,
                                     const std::string& user_agent) {
  ServerConfig server{.base_url = {}, .ca_pem = {}, .user_agent = user_agent};
  if (!ca_file.empty()) {
    auto fd = open_regular_for_reading(ca_file);
    if (!fd) return std::unexpected(fail("cannot read " + ca_file + ": " + fd.error().message, fd.error()));
    // The CA bundle is read with a cap of 1 MiB (1 << 20 bytes).
    auto pem = read_all(fd->get(), std::size_t{1} << 20);
    if (!pem)
      return std::unexpected(fail("cannot read " + ca_file + ": " + pem.error().message, pem.error()));
    server.ca_pem = std::move(*pem);
  }
  HttpClient client(server, HttpLimits{});
  ServedFile file;
  file.url = url;
  CheckingSink sink(file, keep);
  if (auto got = client.get(url, sink, std::chrono::milliseconds::zero()); !got) {
    // Any failure that is not an HTTP status, such as a connection or TLS error, is returned as an
    // error; for a status the partial body is dropped.
    if (got.error().kind != FailureKind::HTTP_STATUS) return std::unexpected(got.error());
    file.status = got.error().http_status;
    file.body.clear();
    return file;
  }
  file.status = 200;
  if (auto done = sink.finish(); !done) return std::unexpected(done.error());
  return file;
}

}  // namespace lv
