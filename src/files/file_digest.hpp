#pragma once

#include <cstddef>
#include <string>

#include "core/failure.hpp"

namespace lv {

// The read size of `file_sha256_hex`: the most it holds of the file at once.
inline constexpr std::size_t DIGEST_BLOCK_SIZE = std::size_t{256} * 1024;

// SHA-256 of the whole file at `path` (following links) as 64 lower-case hex
// digits, or the OS error. Reads in fixed-size blocks, so memory stays flat
// whatever the file's size. Only a regular file is read: anything else (a
// FIFO, a device such as /dev/zero, a directory) fails at once, without
// blocking.
[[nodiscard]] Result<std::string> file_sha256_hex(const std::string& path);

}  // namespace lv
