#include "formats/launcher_manifest.hpp"

#include <array>

#include "core/hex.hpp"
#include "formats/json_record.hpp"

namespace lv {

namespace {

// The staged member: what it holds, or why it is left out.
void decode_staged(std::string_view body, LauncherManifest& manifest) {
  static constexpr std::array<FieldSpec, 4> FIELDS{{
      {"version", FieldType::STRING},
      {"sha256", FieldType::STRING},
      {"size", FieldType::UNSIGNED_64},
      {"percent", FieldType::UNSIGNED_64},
  }};
  auto values =
      decode_json_member(body, STAGED_MEMBER_NAME, RecordSpec{"StagedRelease", FIELDS, /*array_form=*/false});
  if (!values) {
    manifest.staged_ignored = std::move(values.error().message);
    return;
  }
  if (!*values) {
    return;
  }
  auto& v = **values;
  // The bucket is computed over this text and the file is fetched by it: a
  // digest of any other spelling could never be installed.
  std::array<std::uint8_t, 32> digest{};
  if (!parse_lower_hex(v[1].text, digest)) {
    manifest.staged_ignored = "`sha256` is not 64 lower-case hex digits";
    return;
  }
  if (v[3].number > 100) {
    manifest.staged_ignored = "`percent` " + std::to_string(v[3].number) + " is over 100";
    return;
  }
  manifest.staged = StagedRelease{std::move(v[0].text), std::move(v[1].text), v[2].number,
                                  static_cast<unsigned>(v[3].number)};
}

}  // namespace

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
  LauncherManifest manifest{std::move(v[0].text), std::move(v[1].text), v[2].number};
  decode_staged(body, manifest);
  return manifest;
}

LauncherManifest stable_release(const LauncherManifest& manifest) {
  return LauncherManifest{manifest.version, manifest.sha256, manifest.size};
}

LauncherManifest staged_as_release(const StagedRelease& staged) {
  return LauncherManifest{staged.version, staged.sha256, staged.size};
}

}  // namespace lv
