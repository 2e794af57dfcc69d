#pragma once

#include <optional>
#include <string>

#include "core/failure.hpp"

namespace lv {

// Fetches "{base_url}/launcher/linux/manifest.json.minisig" as a player
// would (HTTPS, `ca_file`'s CAs or the system's roots), named
// "lv-publish/VERSION (publish)"; none when the server
// has none (404, 403 or 410). lv-publish reads the live signing time with it
// before it signs, so a fresh CI folder cannot sign behind what players
// already hold.
using LiveSignatureFetch = Result<std::optional<std::string>> (*)(const std::string& base_url,
                                                                  const std::string& ca_file);

[[nodiscard]] Result<std::optional<std::string>> fetch_served_signature(const std::string& base_url,
                                                                        const std::string& ca_file);

}  // namespace lv
