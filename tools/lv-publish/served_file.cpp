#include "served_file.hpp"

#include "core/fd_io.hpp"
#include "core/regular_file.hpp"
#include "worker/http_client.hpp"

namespace lv {

namespace {

// Keeps the body and the head's validator.
class KeepingSink final : public BodySink {
 public:
  explicit KeepingSink(std::size_t cap) : memory_(cap) {}
  Result<void> open(const ResponseHead& head) override {
    validator_ = head.validator;
    return memory_.open(head);
  }
  Result<void> write(std::string_view chunk) override { return memory_.write(chunk); }
  const std::string& body() const { return memory_.body(); }
  const std::string& validator() const { return validator_; }

 private:
  MemorySink memory_;
  std::string validator_;
};

}  // namespace

Result<ServedFile> fetch_served_file(const std::string& url, const std::string& ca_file, std::size_t cap) {
  ServerConfig server{.base_url = {}, .ca_pem = {}};
  if (!ca_file.empty()) {
    auto fd = open_regular_for_reading(ca_file);
    if (!fd) return std::unexpected(fail("cannot read " + ca_file + ": " + fd.error().message, fd.error()));
    auto pem = read_all(fd->get(), std::size_t{1} << 20);
    if (!pem)
      return std::unexpected(fail("cannot read " + ca_file + ": " + pem.error().message, pem.error()));
    server.ca_pem = std::move(*pem);
  }
  HttpClient client(server, HttpLimits{});
  KeepingSink sink(cap);
  ServedFile file;
  if (auto got = client.get(url, sink, std::chrono::seconds{60}); !got) {
    if (got.error().kind != FailureKind::HTTP_STATUS) return std::unexpected(got.error());
    file.status = got.error().http_status;
    return file;
  }
  file.status = 200;
  file.body = sink.body();
  file.validator = sink.validator();
  return file;
}

}  // namespace lv
