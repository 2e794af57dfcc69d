#include "worker/key_rotation.hpp"

#include <algorithm>
#include <string>

#include "formats/server_layout.hpp"

namespace lv {

Result<TrustedKeys> follow_key_statement(HttpClient& client, std::string_view base_url,
                                         std::chrono::milliseconds total_limit,
                                         std::span<const MinisignPublicKey> built_in,
                                         const TrustedKeys& trusted) {
  const auto started = std::chrono::steady_clock::now();
  MemorySink statement(KEY_STATEMENT_CAP);
  if (Result<void> got = client.get(server_file_url(base_url, KEY_STATEMENT_NAME), statement, total_limit);
      !got) {
    return std::unexpected(std::move(got.error()));
  }
  if (total_limit.count() > 0) {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    total_limit = std::max(total_limit - spent, std::chrono::milliseconds{1});
  }
  MemorySink signature(MANIFEST_SIGNATURE_CAP);
  if (Result<void> got =
          client.get(server_file_url(base_url, KEY_STATEMENT_SIGNATURE_NAME), signature, total_limit);
      !got) {
    return std::unexpected(std::move(got.error()));
  }
  return accept_key_statement(statement.body(), signature.body(), built_in, trusted);
}

}  // namespace lv
