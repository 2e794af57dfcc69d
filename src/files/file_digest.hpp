#pragma once

#include <string>

#include "core/failure.hpp"

namespace lv {

// SHA-256 of the whole file at `path` (following links) as 64 lower-case hex
// digits, or the OS error. Reads in fixed-size blocks, so memory stays flat
// whatever the file's size.
[[nodiscard]] Result<std::string> file_sha256_hex(const std::string& path);

}  // namespace lv
