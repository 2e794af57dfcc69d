#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/failure.hpp"

namespace lv {

// One file fetched through the CDN as a player fetches it.
struct ServedFile {
  std::string url;
  long status = 0;         // 200 when fetched; the error status otherwise
  std::uint64_t size = 0;  // bytes received
  std::string sha256;      // of every byte received, lower-case hex
  std::string body;        // the first `keep` bytes
  std::string validator;   // ETag or Last-Modified
};

// GETs `url` over HTTPS with the program's own client settings, trusting the
// PEM CAs in `ca_file` (empty: the system's roots), named by `user_agent`
// (lv-publish's own, so a CDN's log does not count it as a player). Every
// byte is counted and hashed; the first `keep` are kept. An HTTP error status
// is a ServedFile with that status; failures are transport errors.
[[nodiscard]] Result<ServedFile> fetch_served_file(const std::string& url, const std::string& ca_file,
                                                   std::size_t keep, const std::string& user_agent);

}  // namespace lv
