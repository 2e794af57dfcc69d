#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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
// With `st`, the record file's own status is stored there (as read from the
// descriptor the bytes came through).
[[nodiscard]] std::optional<std::string> read_small_record(const std::string& path,
                                                           std::size_t limit = SMALL_RECORD_LIMIT,
                                                           struct stat* st = nullptr);

// The small record at `path` as `decode` (bytes -> Result<T>) reads it, or
// nullopt where it reads as nothing or does not decode: a record that is
// not one of ours counts as never written.
template <class Decode>
[[nodiscard]] auto load_small_record(const std::string& path, Decode decode)
    -> std::optional<typename std::invoke_result_t<Decode, std::string_view>::value_type> {
  const std::optional<std::string> bytes = read_small_record(path);
  if (!bytes) {
    return std::nullopt;
  }
  auto decoded = decode(std::string_view(*bytes));
  if (!decoded) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace lv
