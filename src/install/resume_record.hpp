#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace lv {

// What an unfinished lv-launcher.tmp belongs to: the launcher the manifest
// named (its digest and size) and the server's validator of the response the
// bytes came from. Only a later download of that same digest and size may
// ask for the rest, and only while the server still has that same file.
struct ResumeRecord {
  std::string sha256;  // as the manifest gave it
  std::uint64_t size = 0;
  std::string validator;  // ETag, else Last-Modified; never empty, never a line break
  bool operator==(const ResumeRecord&) const = default;
};

// "sha256 HEX\nsize N\nvalidator TEXT\n".
[[nodiscard]] std::string encode_resume_record(const ResumeRecord& record);
// The record, or a failure for anything that is not one written by
// encode_resume_record (then the partial file is not resumed).
[[nodiscard]] Result<ResumeRecord> decode_resume_record(std::string_view bytes);

// The record beside lv-launcher.tmp, or nothing when there is none or it is
// not a record of ours.
[[nodiscard]] std::optional<ResumeRecord> load_resume_record(std::string_view install_dir);

// Replaces the record in one step (written under its temporary name,
// flushed, renamed), so a crash leaves the old record or the new one, never
// a torn one. Returns the OS error.
[[nodiscard]] Result<void> save_resume_record(std::string_view install_dir, const ResumeRecord& record);

// Removes the record (and a temporary of it a crash left). Returns the OS
// error; nothing there is success.
[[nodiscard]] Result<void> clear_resume_record(std::string_view install_dir);

// What the patch bytes kept in lv-launcher.patch belong to: the patch from
// the launcher `from_sha256` to the launcher `target` names (its digest and
// size, as the manifest gave them), and the validator of the patch response
// the bytes came from. Only a later patched update from that same installed
// launcher to that same release may decode them again and ask for the rest.
struct PatchResumeRecord {
  std::string from_sha256;
  ResumeRecord target;
  bool operator==(const PatchResumeRecord&) const = default;
};

// "from HEX\n" followed by the target's resume record.
[[nodiscard]] std::string encode_patch_resume_record(const PatchResumeRecord& record);
[[nodiscard]] Result<PatchResumeRecord> decode_patch_resume_record(std::string_view bytes);

// As the launcher's record above, at lv-launcher.patch.resume.
[[nodiscard]] std::optional<PatchResumeRecord> load_patch_resume_record(std::string_view install_dir);
[[nodiscard]] Result<void> save_patch_resume_record(std::string_view install_dir,
                                                    const PatchResumeRecord& record);
[[nodiscard]] Result<void> clear_patch_resume_record(std::string_view install_dir);

}  // namespace lv
