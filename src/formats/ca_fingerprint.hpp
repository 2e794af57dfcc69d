#pragma once

#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace lv {

// The SHA-256 fingerprint of each certificate of a PEM bundle, in the
// bundle's order, as 64 lower-case hex digits each (what `openssl x509
// -fingerprint -sha256` prints, without the colons), joined by ", ". Fails
// (DECODE) when the bundle holds no certificate that can be read.
[[nodiscard]] Result<std::string> pem_certificate_fingerprints(std::string_view pem);

}  // namespace lv
