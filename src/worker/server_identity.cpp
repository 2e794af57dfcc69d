/*
 * Builds the log's start line from the config and keys passed in: server origin, then how its
 * certificates are trusted, then the accepted signing key ids.
 */
#include "worker/server_identity.hpp"

#include "formats/ca_fingerprint.hpp"

namespace lv {

std::string server_identity_text(const ServerConfig& server,
                                 std::span<const MinisignPublicKey> signing_keys) {
  std::string text = "server " + server.base_url + ", ";
  if (server.ca_pem.empty()) {
    text += "system roots";
  } else if (Result<std::string> fingerprints = pem_certificate_fingerprints(server.ca_pem)) {
    text += "CA sha256 " + *fingerprints;
  } else {
    text += "CA unreadable (" + fingerprints.error().message + ")";
  }
  text += ", signing keys ";
  if (signing_keys.empty()) {
    return text + "none";
  }
  for (std::size_t i = 0; i < signing_keys.size(); ++i) {
    text += (i == 0 ? "" : ", ") + format_key_id(signing_keys[i].key_id);
  }
  return text;
}

}  // namespace lv
