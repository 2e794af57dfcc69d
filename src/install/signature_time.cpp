#include "install/signature_time.hpp"

#include <optional>

#include "core/decimal.hpp"
#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"
#include "install/small_record.hpp"

namespace lv {
std::string encode_signature_time(const AcceptedSignature& accepted) {
  std::string out = std::to_string(accepted.signed_at);
  if (!accepted.manifest_sha256.empty()) {
    out += ' ';
    out += accepted.manifest_sha256;
  }
  out += '\n';
  return out;
}

Result<AcceptedSignature> decode_signature_time(std::string_view bytes) {
  const auto malformed = [] {
    return std::unexpected(fail(FailureKind::DECODE, "not a signature timestamp record"));
  };
  if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
  }
  AcceptedSignature accepted;
  if (const std::size_t space = bytes.find(' '); space != std::string_view::npos) {
    const std::string_view digest = bytes.substr(space + 1);
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      return malformed();
    }
    accepted.manifest_sha256 = digest;
    bytes = bytes.substr(0, space);
  }
  const std::optional<std::uint64_t> signed_at = parse_decimal(bytes);
  if (!signed_at) {
    return malformed();
  }
  accepted.signed_at = *signed_at;
  return accepted;
}

AcceptedSignature load_signature_time(std::string_view install_dir) {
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
