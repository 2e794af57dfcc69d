#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "core/failure.hpp"
#include "formats/key_statement.hpp"
#include "worker/http_client.hpp"

namespace lv {

// Fetches the server's newest key statement and its signature on `client`
// (the manifest's connection), walks back along the chain of statements
// the server keeps by digest to the one this install holds or the chain's
// first, and accepts them oldest first (see accept_key_statement_chain).
// Everything it asks for shares `total_limit` and KEY_CHAIN_BYTES_CAP, and
// at most KEY_CHAIN_DEPTH statements are asked for. Asked only when a
// manifest is signed by a key the install does not trust: a studio that
// rotated its key, once or many times, needs no new build to reach players
// on any key it used. A failure to fetch the newest statement is returned
// as it is.
[[nodiscard]] Result<ChainAcceptance> follow_key_statement(HttpClient& client, std::string_view base_url,
                                                           std::chrono::milliseconds total_limit,
                                                           std::span<const MinisignPublicKey> built_in,
                                                           const TrustedKeys& trusted);

}  // namespace lv
