#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace lv {

// The most a record of ours can hold; the real ones are a few dozen bytes.
// Anything larger is not one of ours, and must not fill the memory.
inline constexpr std::size_t SMALL_RECORD_LIMIT = std::size_t{64} << 10;

// The bytes of the small record at `path`, or nothing. Only a regular file
// at the name itself is read: it is opened without following a link, without
// blocking (a FIFO would otherwise hold the caller for ever) and
// close-on-exec. Anything else (missing, a link, a FIFO, a device, a
// directory, a socket, a file over `limit` bytes, one that cannot be read)
// reads as nothing; the caller decides what that means.
[[nodiscard]] std::optional<std::string> read_small_record(const std::string& path,
                                                           std::size_t limit = SMALL_RECORD_LIMIT);

}  // namespace lv
