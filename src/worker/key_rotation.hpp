#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "core/failure.hpp"
#include "formats/key_statement.hpp"
#include "worker/http_client.hpp"

namespace lv {

// Fetches the server's key statement and its signature on `client` (the
// manifest's connection), within `total_limit` for both, and returns what
// this install trusts after it (see accept_key_statement). Asked only when a
// manifest is signed by a key the install does not trust: a studio that
// rotated its key needs no new build to reach players on the old one.
[[nodiscard]] Result<TrustedKeys> follow_key_statement(HttpClient& client, std::string_view base_url,
                                                       std::chrono::milliseconds total_limit,
                                                       std::span<const MinisignPublicKey> built_in,
                                                       const TrustedKeys& trusted);

}  // namespace lv
