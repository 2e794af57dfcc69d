#include "install/local_state.hpp"

#include <sys/stat.h>

#include <array>
#include <optional>

#include "formats/json_record.hpp"
#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"
#include "install/launcher_digest.hpp"
#include "install/small_record.hpp"

namespace lv {

Result<LocalState> decode_local_state(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) {
    return std::unexpected(fail("stream did not contain valid UTF-8"));
  }
  static constexpr std::array<FieldSpec, 1> FIELDS{{{"version", FieldType::STRING}}};
  auto values = decode_json_record(bytes, RecordSpec{"LocalState", FIELDS});
  if (!values) {
    return std::unexpected(std::move(values.error()));
  }
  return LocalState{std::move((*values)[0].text)};
}

LocalState load_local_state(std::string_view install_dir) {
  // Nothing readable only means nothing is known yet: the empty version then
  // differs from any real one and leads to a download.
  return load_small_record(state_file_path(install_dir), decode_local_state).value_or(LocalState{});
}

std::string encode_local_state(std::string_view version) {
  std::string out = "{\n  \"version\": ";
  append_json_string(out, version);
  out += "\n}";
  return out;
}

Result<void> save_local_state(std::string_view install_dir, std::string_view version) {
  // The new content goes to a file of its own, made fresh (whatever was left
  // at that name, a link or a FIFO included, is removed, and the open follows
  // no link), flushed, and renamed over the state file in one step: a crash
  // leaves the old state or the new one, and no link at either name leads
  // the write anywhere else. Only the user reads it: 0600.
  return write_file_atomically(state_file_path(install_dir), encode_local_state(version),
                               AtomicWrite{.mode = 0600, .tmp_path = state_file_tmp_path(install_dir)});
}

bool launcher_needs_update(std::string_view install_dir, const LauncherManifest& manifest) {
  return update_reason(install_dir, manifest).why != UpdateReason::CURRENT;
}

UpdateReason update_reason(std::string_view install_dir, const LauncherManifest& manifest) {
  UpdateReason reason;
  const std::string launcher = launcher_path(install_dir);
  // Following links: a dangling link is as good as no launcher. The state
  // file is read only once there is a launcher it could describe.
  struct stat st{};
  if (::stat(launcher.c_str(), &st) != 0) {
    reason.why = UpdateReason::NO_LAUNCHER;
    return reason;
  }
  reason.installed_version = load_local_state(install_dir).version;
  if (reason.installed_version != manifest.version) {
    reason.why = UpdateReason::VERSION_DIFFERS;
    return reason;
  }
  // The recorded digest when the file is the one it was recorded for;
  // hashed otherwise.
  const auto digest = installed_launcher_sha256(install_dir, manifest.sha256);
  // Byte comparison: a digest in upper case never matches.
  if (!digest || *digest != manifest.sha256) {
    reason.why = UpdateReason::DIGEST_DIFFERS;
    if (digest) {
      reason.installed_sha256 = *digest;
    }
  }
  return reason;
}

}  // namespace lv
