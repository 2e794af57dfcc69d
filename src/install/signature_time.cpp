/*
 * Turns the newest accepted signature's record into its one-line text and back, and loads and
 * saves it in the install directory. Encoding writes the time, then the manifest digest when there
 * is one, then the epoch when it is not 0; decoding accepts those fields only in that order.
 * Loading goes through load_small_record and falls back to an all-zero record, and saving replaces
 * the file atomically with the directory flushed.
 */
#include "install/signature_time.hpp"

#include <optional>

#include "core/decimal.hpp"
#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"
#include "install/small_record.hpp"

namespace lv {
namespace {

constexpr std::string_view EPOCH_FIELD = "epoch:";

}  // namespace

std::string encode_signature_time(const AcceptedSignature& accepted) {
  std::string out = std::to_string(accepted.signed_at);
  if (!accepted.manifest_sha256.empty()) {
    out += ' ';
    out += accepted.manifest_sha256;
  }
  // Epoch 0 keeps the form earlier builds wrote and read.
  if (accepted.epoch != 0) {
    out += ' ';
    out += EPOCH_FIELD;
    out += std::to_string(accepted.epoch);
  }
  out += '\n';
  return out;
}

Result<AcceptedSignature> decode_signature_time(std::string_view bytes) {
  const auto malformed = [] {
    return std::unexpected(fail(FailureKind::DECODE, "not a signature timestamp record"));
  };
  // The line feed is optional on reading, so a record without one still decodes.
  if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
  }
  AcceptedSignature accepted;
  // With no space, substr(0, npos) is the whole text, so "42\n" decodes as time 42 with no digest
  // and epoch 0.
  const std::size_t first_space = bytes.find(' ');
  const std::optional<std::uint64_t> signed_at = parse_decimal(bytes.substr(0, first_space));
  if (!signed_at) {
    return malformed();
  }
  accepted.signed_at = *signed_at;
  std::string_view rest =
      first_space == std::string_view::npos ? std::string_view{} : bytes.substr(first_space + 1);
  // A trailing space with nothing after it is not a record of ours.
  if (first_space != std::string_view::npos && rest.empty()) {
    return malformed();
  }
  // A rest starting with "epoch:" carries no digest, so "42 epoch:3" skips straight to the epoch
  // with the digest left empty.
  if (!rest.empty() && !rest.starts_with(EPOCH_FIELD)) {
    const std::string_view digest = rest.substr(0, rest.find(' '));
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      return malformed();
    }
    accepted.manifest_sha256 = digest;
    rest.remove_prefix(digest.size());
    // The digest ended at a space, so one more field must follow it; "42 HEX " fails.
    if (!rest.empty()) {
      rest.remove_prefix(1);  // the space
      if (rest.empty()) {
        return malformed();
      }
    }
  }
  if (!rest.empty()) {
    // Anything left must be the epoch field, or the record fails.
    const std::optional<std::uint64_t> epoch =
        rest.starts_with(EPOCH_FIELD) ? parse_decimal(rest.substr(EPOCH_FIELD.size())) : std::nullopt;
    if (!epoch) {
      return malformed();
    }
    accepted.epoch = *epoch;
  }
  return accepted;
}

AcceptedSignature load_signature_time(std::string_view install_dir) {
  // A missing or undecodable record reads as time 0, no digest, epoch 0.
  return load_small_record(signature_time_path(install_dir), decode_signature_time)
      .value_or(AcceptedSignature{});
}

Result<void> save_signature_time(std::string_view install_dir, const AcceptedSignature& accepted) {
  // Replaced in one step, as the state file is; unlike the state file, the
  // rename itself must reach the disk too: a power loss that brought back
  // the older record would silently lift the rollback check.
  return write_file_atomically(
      signature_time_path(install_dir), encode_signature_time(accepted),
      AtomicWrite{.mode = 0600, .sync_directory = true, .tmp_path = signature_time_tmp_path(install_dir)});
}

}  // namespace lv
