#pragma once

#include <cstdint>
#include <string>

namespace lv {

// Short size text for the byte counts line: "512 B", "2 KB", "1.5 MB".
// Divisor 1024 with the unit texts "KB"/"MB"; no unit above MB. The unit is
// chosen on the exact count, before rounding, so 1048575 reads "1024 KB".
// Halves round to the even neighbour. Never fails.
[[nodiscard]] std::string format_bytes(std::uint64_t bytes);

}  // namespace lv
