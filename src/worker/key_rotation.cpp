#include "worker/key_rotation.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#include "formats/server_layout.hpp"

namespace lv {

namespace {

// What is left of one time limit and one byte budget for the requests of a
// walk. A zero limit stays "no limit"; a spent one leaves a millisecond, so
// the next request fails as a timed-out one.
class WalkBudget {
 public:
  explicit WalkBudget(std::chrono::milliseconds total_limit)
      : total_limit_(total_limit), started_(std::chrono::steady_clock::now()) {}

  [[nodiscard]] std::chrono::milliseconds time_left() const {
    if (total_limit_.count() <= 0) return total_limit_;
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    return std::max(total_limit_ - spent, std::chrono::milliseconds{1});
  }

  // GETs `url` into memory, at most `cap` bytes and what is left of the
  // budget; the body is counted against it.
  [[nodiscard]] Result<std::string> get(HttpClient& client, const std::string& url, std::size_t cap) {
    const std::size_t allowed = std::min(cap, bytes_left_);
    MemorySink body(allowed);
    if (Result<void> got = client.get(url, body, time_left()); !got) {
      if (got.error().kind == FailureKind::DECODE && allowed < cap) {
        return std::unexpected(fail(FailureKind::BOUND_EXCEEDED, std::string(KEY_CHAIN_TOO_LONG),
                                    fail("more than " + std::to_string(KEY_CHAIN_BYTES_CAP) + " bytes")));
      }
      return std::unexpected(std::move(got.error()));
    }
    bytes_left_ -= body.body().size();
    return body.body();
  }

 private:
  std::chrono::milliseconds total_limit_;
  std::chrono::steady_clock::time_point started_;
  std::size_t bytes_left_ = KEY_CHAIN_BYTES_CAP;
};

}  // namespace

Result<ChainAcceptance> follow_key_statement(HttpClient& client, std::string_view base_url,
                                             std::chrono::milliseconds total_limit,
                                             std::span<const MinisignPublicKey> built_in,
                                             const TrustedKeys& trusted) {
  WalkBudget budget(total_limit);
  SignedKeyStatement newest;
  for (auto [name, cap, into] :
       {std::tuple{KEY_STATEMENT_NAME, KEY_STATEMENT_CAP, &newest.text},
        std::tuple{KEY_STATEMENT_SIGNATURE_NAME, MANIFEST_SIGNATURE_CAP, &newest.signature}}) {
    Result<std::string> got = budget.get(client, server_file_url(base_url, name), cap);
    if (!got) return std::unexpected(std::move(got.error()));
    *into = std::move(*got);
  }
  // An earlier statement the server does not have (404, 403, 410) ends the
  // walk where it is; the text without its signature is as good as missing.
  const KeyStatementSource earlier =
      [&](const std::string& sha256) -> Result<std::optional<SignedKeyStatement>> {
    SignedKeyStatement statement;
    for (auto [url, cap, into] :
         {std::tuple{key_statement_url(base_url, sha256), KEY_STATEMENT_CAP, &statement.text},
          std::tuple{key_statement_signature_url(base_url, sha256), MANIFEST_SIGNATURE_CAP,
                     &statement.signature}}) {
      if (!url) return std::optional<SignedKeyStatement>{};
      Result<std::string> got = budget.get(client, *url, cap);
      if (!got && digest_file_missing(got.error())) return std::optional<SignedKeyStatement>{};
      if (!got) return std::unexpected(std::move(got.error()));
      *into = std::move(*got);
    }
    return statement;
  };
  const KeyStatementChain chain = walk_key_statement_chain(std::move(newest), earlier, trusted.issued);
  return accept_key_statement_chain(chain, built_in, trusted);
}

}  // namespace lv
