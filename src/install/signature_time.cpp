#include "install/signature_time.hpp"

#include <charconv>
#include <optional>

#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"
#include "install/small_record.hpp"

namespace lv {
std::string encode_signature_time(std::uint64_t timestamp) {
  return std::to_string(timestamp) + "\n";
}

Result<std::uint64_t> decode_signature_time(std::string_view bytes) {
  if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
  if (bytes.empty() || ec != std::errc{} || end != bytes.data() + bytes.size()) {
    return std::unexpected(fail("not a signature timestamp record"));
  }
  return value;
}

std::uint64_t load_signature_time(std::string_view install_dir) {
  const std::optional<std::string> bytes = read_small_record(signature_time_path(install_dir));
  if (!bytes) {
    return 0;
  }
  const auto value = decode_signature_time(*bytes);
  return value ? *value : 0;
}

Result<void> save_signature_time(std::string_view install_dir, std::uint64_t timestamp) {
  // Replaced in one step, as the state file is; unlike the state file, the
  // rename itself must reach the disk too: a power loss that brought back
  // the older record would silently lift the rollback check.
  return write_file_atomically(
      signature_time_path(install_dir), encode_signature_time(timestamp),
      AtomicWrite{.mode = 0600, .sync_directory = true, .tmp_path = signature_time_tmp_path(install_dir)});
}

}  // namespace lv
