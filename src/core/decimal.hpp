#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lv {

// Reads the decimal digits at the front of `*in` into `*value` and moves
// `*in` past them. False when there is no digit there, or when the number
// does not fit in 64 bits (then `*in` and `*value` say nothing useful). No
// sign, no white space, no base prefix: what a record of ours or a server's
// head field holds is digits alone.
[[nodiscard]] bool consume_decimal_number(std::string_view* in, std::uint64_t* value);

// The whole of `text` as one decimal number: nothing when it is empty,
// holds anything but digits, or does not fit in 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace lv
