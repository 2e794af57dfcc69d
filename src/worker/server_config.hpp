#pragma once

#include <string>

#include "worker/user_agent.hpp"

namespace lv {

// Where the build server is, whom to trust for it and what the requests
// name themselves. The shipped binary fills this from compile-time settings
// only (the CA's bytes are part of the executable); tests point it at
// servers and CAs of their own.
struct ServerConfig {
  std::string base_url;  // https origin, no trailing slash
  // PEM text of the CAs to trust, and only those. Empty: the system's public
  // roots, wherever this distribution keeps them (see system_roots.hpp).
  std::string ca_pem;
  // The User-Agent of every request: the pre-launcher's own unless a tool
  // of the studio's fetches (its requests must not count as players').
  std::string user_agent{lv::user_agent()};
};

}  // namespace lv
