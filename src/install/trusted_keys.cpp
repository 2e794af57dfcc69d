/*
 * Turns the set of keys trusted through key statements into its line-based text and back, and
 * loads and saves it in the install directory. Decoding requires the "issued" line first, then any
 * mix of "add" and "retired" lines. Loading falls back to an empty record when the file is missing
 * or malformed, and saving replaces the file atomically with the directory flushed.
 */
#include "install/trusted_keys.hpp"

#include <cstdio>
#include <optional>

#include "core/decimal.hpp"
#include "core/hex.hpp"
#include "install/atomic_file.hpp"
#include "install/install_paths.hpp"
#include "install/small_record.hpp"

namespace lv {
namespace {

constexpr std::string_view ISSUED = "issued ";
constexpr std::string_view ADD = "add ";
constexpr std::string_view RETIRED = "retired ";
}  // namespace

std::string encode_trusted_keys(const TrustedKeys& trusted) {
  std::string out = std::string(ISSUED) + std::to_string(trusted.issued) + "\n";
  for (const MinisignPublicKey& k : trusted.added)
    out += std::string(ADD) + format_minisign_public_key(k) + "\n";
  // Each retired key id is written as lower-case hex, which is what decoding parses back.
  for (const MinisignKeyId& id : trusted.retired) out += std::string(RETIRED) + lower_hex(id) + "\n";
  return out;
}

Result<TrustedKeys> decode_trusted_keys(std::string_view bytes) {
  const auto malformed = [] {
    return std::unexpected(fail(FailureKind::DECODE, "not a trusted keys record"));
  };
  // Every line, the last one included, must end with a line feed, so find below always finds one;
  // empty bytes fail here.
  if (!bytes.ends_with('\n')) return malformed();
  TrustedKeys trusted;
  bool first = true;
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t end = bytes.find('\n', start);
    const std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    // Only the first line may be, and must be, the issued number; a second "issued" line fails as
    // unknown.
    if (first) {
      first = false;
      const std::optional<std::uint64_t> issued =
          line.starts_with(ISSUED) ? parse_decimal(line.substr(ISSUED.size())) : std::nullopt;
      if (!issued) return malformed();
      trusted.issued = *issued;
    } else if (line.starts_with(ADD)) {
      auto key = parse_minisign_public_key(line.substr(ADD.size()));
      if (!key) return malformed();
      trusted.added.push_back(*key);
    } else if (line.starts_with(RETIRED)) {
      MinisignKeyId id{};
      if (!parse_lower_hex(line.substr(RETIRED.size()), id)) return malformed();
      trusted.retired.push_back(id);
    } else {
      return malformed();
    }
  }
  if (first) return malformed();
  return trusted;
}

TrustedKeys load_trusted_keys(std::string_view install_dir) {
  // A missing, unreadable or malformed record reads as a default record with nothing added or
  // retired.
  return load_small_record(trusted_keys_path(install_dir), decode_trusted_keys).value_or(TrustedKeys{});
}

Result<void> save_trusted_keys(std::string_view install_dir, const TrustedKeys& trusted) {
  // Durable like the signing-time record: a power loss that brought back an
  // older record would trust a key retired since.
  return write_file_atomically(
      trusted_keys_path(install_dir), encode_trusted_keys(trusted),
      AtomicWrite{.mode = 0600, .sync_directory = true, .tmp_path = trusted_keys_tmp_path(install_dir)});
}

}  // namespace lv
