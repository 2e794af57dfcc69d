#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/failure.hpp"

namespace lv {

// One file fetched through the CDN as a player fetches it.
struct ServedFile {
  long status = 0;        // 200 when fetched; the error status otherwise
  std::string body;       // what arrived, up to the cap
  std::string validator;  // ETag or Last-Modified
};

// GETs `url` over HTTPS with the program's own client settings, trusting the
// PEM CAs in `ca_file` (empty: the system's roots), keeping at most `cap`
// bytes. An HTTP error status is a ServedFile with that status and no body;
// failures are transport errors or a body over the cap.
[[nodiscard]] Result<ServedFile> fetch_served_file(const std::string& url, const std::string& ca_file,
                                                   std::size_t cap);

}  // namespace lv
