#pragma once

#include <string>

namespace lv {

// Where the build server is and whom to trust for it. The shipped binary
// fills this from compile-time settings only; tests point it at servers of
// their own.
struct ServerConfig {
  std::string base_url;  // https origin, no trailing slash
  std::string ca_file;   // PEM bundle; empty = the system's public roots
};

}  // namespace lv
