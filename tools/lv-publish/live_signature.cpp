/*
 * Fetches the served manifest signature through fetch_served_file and sorts the answer into three
 * results: its text, none when the server reports it missing, or a failure for any other status or
 * an oversized body.
 */
#include "live_signature.hpp"

#include "formats/manifest_signature.hpp"
#include "formats/server_layout.hpp"
#include "served_file.hpp"
#include "worker/user_agent.hpp"

namespace lv {

Result<std::optional<std::string>> fetch_served_signature(const std::string& base_url,
                                                          const std::string& ca_file) {
  // The limit asked for is one past the cap, so a body longer than any signature can be caught
  // below.
  auto got = fetch_served_file(manifest_signature_url(base_url), ca_file, MANIFEST_SIGNATURE_CAP + 1,
                               tool_user_agent("lv-publish", "publish"));
  if (!got) return std::unexpected(got.error());
  if (got->status == 404 || got->status == 403 || got->status == 410) return std::optional<std::string>();
  if (got->status != 200) {
    // Anything but a missing file leaves the live time unknown.
    return std::unexpected(fail("the server answered HTTP status " + std::to_string(got->status)));
  }
  if (got->size > MANIFEST_SIGNATURE_CAP)
    return std::unexpected(fail("the signature is longer than one can be"));
  return std::optional<std::string>(std::move(got->body));
}

}  // namespace lv
