// Any bytes as a manifest body: the decoder must never crash, and what it
// accepts must survive being written out again in either form (the staged
// release, when one was taken, in the object form).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/json_record.hpp"
#include "formats/launcher_manifest.hpp"

namespace {

std::string object_form(const lv::LauncherManifest& m) {
  std::string out = "{\"size\":" + std::to_string(m.size) + ",\"sha256\":";
  lv::append_json_string(out, m.sha256);
  out += ",\"version\":";
  lv::append_json_string(out, m.version);
  if (m.staged) {
    out += ",\"staged\":{\"percent\":" + std::to_string(m.staged->percent) + ",\"version\":";
    lv::append_json_string(out, m.staged->version);
    out += ",\"sha256\":";
    lv::append_json_string(out, m.staged->sha256);
    out += ",\"size\":" + std::to_string(m.staged->size) + "}";
  }
  out += "}";
  return out;
}

std::string array_form(const lv::LauncherManifest& m) {
  std::string out = "[";
  lv::append_json_string(out, m.version);
  out += ",";
  lv::append_json_string(out, m.sha256);
  out += "," + std::to_string(m.size) + "]\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto manifest = lv::decode_launcher_manifest(body);
  if (!manifest) {
    if (manifest.error().message.empty()) {
      std::abort();  // every rejection names its rule
    }
    return 0;
  }
  // A valid document is UTF-8 text without raw NUL bytes, and its strings
  // are UTF-8 too.
  if (!lv::is_valid_utf8(body) || body.find('\0') != std::string_view::npos ||
      !lv::is_valid_utf8(manifest->version) || !lv::is_valid_utf8(manifest->sha256)) {
    std::abort();
  }
  // A staged member is taken whole or left out with its reason; the object
  // form carries what was taken, the array form the stable release alone.
  if (manifest->staged && !manifest->staged_ignored.empty()) {
    std::abort();
  }
  const auto again = lv::decode_launcher_manifest(object_form(*manifest));
  if (!again || again->staged != manifest->staged ||
      lv::stable_release(*again) != lv::stable_release(*manifest)) {
    std::abort();
  }
  const auto stable = lv::decode_launcher_manifest(array_form(*manifest));
  if (!stable || *stable != lv::stable_release(*manifest)) {
    std::abort();
  }
  return 0;
}
