/*
 * Encodes, decodes, saves and clears two line-based records: the resume record of a launcher
 * download, with sha256, size and validator lines in that order, and a patch variant that puts a
 * "from" line before the same three. Decoding takes each named line from the front in turn, so a
 * reordered, missing or extra line fails. Saving goes through write_file_atomically with a
 * temporary name beside the record. Clearing removes that temporary name before the record itself.
 */
#include "install/resume_record.hpp"

#include "core/decimal.hpp"
#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"
#include "install/small_record.hpp"

namespace lv {

namespace {

// The value of the line "NAME VALUE\n" at the start of `bytes`, which moves
// past it; nothing when the next line is not that one.
std::optional<std::string_view> take_line(std::string_view& bytes, std::string_view name) {
  // The name must be followed by a space: with name "size", "sizes 5\n" fails at bytes[4]. The
  // size check comes first, so a bare "size" is refused before that index is read.
  if (!bytes.starts_with(name) || bytes.size() <= name.size() || bytes[name.size()] != ' ') {
    return std::nullopt;
  }
  const std::size_t end = bytes.find('\n');
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  // For "size 42\nrest" with name "size", end is 7, so the value is substr(5, 2) = "42" and bytes
  // is left as "rest".
  const std::string_view value = bytes.substr(name.size() + 1, end - name.size() - 1);
  bytes.remove_prefix(end + 1);
  return value;
}

bool is_header_value(std::string_view v) {
  for (const char c : v) {
    // The split on line feeds already keeps LF out of a value, but a CR or NUL would pass it, so
    // all three are refused here, along with an empty value.
    if (c == '\r' || c == '\n' || c == '\0') {
      return false;
    }
  }
  return !v.empty();
}

}  // namespace

std::string encode_resume_record(const ResumeRecord& record) {
  return "sha256 " + record.sha256 + "\nsize " + std::to_string(record.size) + "\nvalidator " +
         record.validator + "\n";
}

Result<ResumeRecord> decode_resume_record(std::string_view bytes) {
  const auto invalid = [] { return std::unexpected(fail(FailureKind::DECODE, "not a resume record")); };
  ResumeRecord record;
  const std::optional<std::string_view> sha = take_line(bytes, "sha256");
  const std::optional<std::string_view> size = take_line(bytes, "size");
  const std::optional<std::string_view> validator = take_line(bytes, "validator");
  // A non-empty `bytes` left after the three lines means extra content, which fails. The size line
  // is checked by parse_decimal instead.
  if (!sha || !size || !validator || !bytes.empty() || sha->empty() || !is_header_value(*sha) ||
      !is_header_value(*validator)) {
    return invalid();
  }
  const std::optional<std::uint64_t> parsed_size = parse_decimal(*size);
  if (!parsed_size) {
    return invalid();
  }
  record.size = *parsed_size;
  record.sha256 = *sha;
  record.validator = *validator;
  return record;
}

std::optional<ResumeRecord> load_resume_record(std::string_view install_dir) {
  return load_small_record(launcher_resume_path(install_dir), decode_resume_record);
}

Result<void> save_resume_record(std::string_view install_dir, const ResumeRecord& record) {
  // The directory is not flushed: a power loss that loses the rename loses
  // only the chance to resume, and the download then starts over.
  return write_file_atomically(launcher_resume_path(install_dir), encode_resume_record(record),
                               AtomicWrite{.mode = 0600, .tmp_path = launcher_resume_tmp_path(install_dir)});
}

Result<void> clear_resume_record(std::string_view install_dir) {
  // If the temporary name cannot be cleared, the record stays as it was and that failure is
  // returned.
  if (Result<void> s = clear_name(launcher_resume_tmp_path(install_dir)); !s) {
    return s;
  }
  return clear_name(launcher_resume_path(install_dir));
}

std::string encode_patch_resume_record(const PatchResumeRecord& record) {
  return "from " + record.from_sha256 + "\n" + encode_resume_record(record.target);
}

Result<PatchResumeRecord> decode_patch_resume_record(std::string_view bytes) {
  // The "from" line has to come first; whatever follows it must decode as a complete launcher
  // resume record.
  const std::optional<std::string_view> from = take_line(bytes, "from");
  if (!from || !is_header_value(*from)) {
    return std::unexpected(fail(FailureKind::DECODE, "not a patch resume record"));
  }
  Result<ResumeRecord> target = decode_resume_record(bytes);
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  return PatchResumeRecord{std::string(*from), std::move(*target)};
}

std::optional<PatchResumeRecord> load_patch_resume_record(std::string_view install_dir) {
  return load_small_record(launcher_patch_resume_path(install_dir), decode_patch_resume_record);
}

Result<void> save_patch_resume_record(std::string_view install_dir, const PatchResumeRecord& record) {
  // Not flushed, as the launcher's record: a power loss costs only the resume.
  return write_file_atomically(
      launcher_patch_resume_path(install_dir), encode_patch_resume_record(record),
      AtomicWrite{.mode = 0600, .tmp_path = launcher_patch_resume_tmp_path(install_dir)});
}

Result<void> clear_patch_resume_record(std::string_view install_dir) {
  if (Result<void> s = clear_name(launcher_patch_resume_tmp_path(install_dir)); !s) {
    return s;
  }
  return clear_name(launcher_patch_resume_path(install_dir));
}

}  // namespace lv
