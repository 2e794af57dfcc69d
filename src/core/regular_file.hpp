#pragma once

#include <string>

#include "core/failure.hpp"
#include "core/unique_fd.hpp"

namespace lv {

// Opens `path` (following links) read-only and close-on-exec, and checks that
// what it opened is a regular file. Opened without blocking: a FIFO in its
// place would otherwise hold the caller in open() until some writer came.
// Returns the descriptor, or the OS error; anything but a regular file is
// "Is a directory (os error 21)" for a directory and "Invalid argument (os
// error 22)" for the rest (FIFOs, devices such as /dev/zero, sockets).
[[nodiscard]] Result<UniqueFd> open_regular_for_reading(const std::string& path);

}  // namespace lv
