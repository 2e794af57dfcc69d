#pragma once

#include <string>

namespace lv {

// Where the build server is and whom to trust for it. The shipped binary
// fills this from compile-time settings only (the CA's bytes are part of the
// executable); tests point it at servers and CAs of their own.
struct ServerConfig {
  std::string base_url;  // https origin, no trailing slash
  // PEM text of the CAs to trust, and only those. Empty: the system's public
  // roots, wherever this distribution keeps them (see system_roots.hpp).
  std::string ca_pem;
};

}  // namespace lv
