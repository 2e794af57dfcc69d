#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lv {

// `bytes` as lower-case hex, two digits a byte: how digests, fingerprints
// and key ids are written in our records and logs.
[[nodiscard]] std::string lower_hex(std::span<const std::uint8_t> bytes);

// Reads `text`, exactly two lower-case hex digits for each byte of `out`,
// into `out`. False (and `out` saying nothing useful) for any other text.
[[nodiscard]] bool parse_lower_hex(std::string_view text, std::span<std::uint8_t> out);

}  // namespace lv
