#include "install/signature_time.hpp"

#include <fcntl.h>

#include <charconv>

#include "core/fd_io.hpp"
#include "core/unique_fd.hpp"
#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"

namespace lv {
namespace {

// A record is at most 21 bytes; reading a little more tells a longer,
// broken file apart without reading all of it.
constexpr std::size_t kReadCap = 64;

}  // namespace

std::string signature_time_path(std::string_view install_dir) {
  return join_path(install_dir, SIGNATURE_TIME_FILE_NAME);
}

std::string signature_time_tmp_path(std::string_view install_dir) {
  return signature_time_path(install_dir) + ".tmp";
}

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
  const std::string path = signature_time_path(install_dir);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return 0;
  }
  const Result<std::string> bytes = read_all(fd.get(), kReadCap);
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
  return replace_file_atomically(install_dir, signature_time_path(install_dir),
                                 signature_time_tmp_path(install_dir), encode_signature_time(timestamp),
                                 ReplaceOptions{.sync_directory = true});
}

}  // namespace lv
