#pragma once

#include <span>
#include <string>

#include "formats/manifest_signature.hpp"
#include "worker/server_config.hpp"

namespace lv {

// Whom this build talks to and trusts, for the log's start line: "server
// URL, CA sha256 FINGERPRINT (or system roots), signing keys ID, ID (or
// none)". Support tells from it which build a player runs against which
// server, without asking.
[[nodiscard]] std::string server_identity_text(const ServerConfig& server,
                                               std::span<const MinisignPublicKey> signing_keys);

}  // namespace lv
