#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

// The same of the file open at `fd`, read from its current offset to its end
// (the caller checked that it is a regular file).
[[nodiscard]] Result<std::string> fd_sha256_hex(int fd);

// SHA-256 of `bytes` as 64 lower-case hex digits.
[[nodiscard]] Result<std::string> bytes_sha256_hex(std::string_view bytes);

// A SHA-256 fed piece by piece, for bytes that pass through once (a download
// hashed as it is written, so the file is never read back). The digest is the
// same as `file_sha256_hex` of the same bytes.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // Starts over, forgetting every byte fed so far. A new stream takes no
  // bytes until its first reset, which is where an unavailable digest shows.
  [[nodiscard]] Result<void> reset();
  [[nodiscard]] Result<void> update(std::string_view bytes);
  // The digest of every byte fed since the last reset, as 64 lower-case hex
  // digits. The stream must be reset before it is fed again.
  [[nodiscard]] Result<std::string> finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace lv
