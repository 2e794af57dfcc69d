#include "formats/launcher_manifest.hpp"

#include <array>

#include "formats/json_record.hpp"

namespace lv {

Result<LauncherManifest> decode_launcher_manifest(std::string_view body) {
  // Declaration order is both the array form's element order and the order
  // in which missing members are reported.
  static constexpr std::array<FieldSpec, 3> FIELDS{{
      {"version", FieldType::STRING},
      {"sha256", FieldType::STRING},
      {"size", FieldType::UNSIGNED_64},
  }};
  auto values = decode_json_record(body, RecordSpec{"LauncherManifest", FIELDS});
  if (!values) {
    return std::unexpected(std::move(values.error()));
  }
  auto& v = *values;
  return LauncherManifest{std::move(v[0].text), std::move(v[1].text), v[2].number};
}

}  // namespace lv
