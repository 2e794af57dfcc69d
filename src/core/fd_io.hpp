#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/unique_fd.hpp"

namespace lv {

// Calls `call` again for as long as it fails with EINTR, for the system calls
// that report failure as -1 and errno. Returns the last call's result, errno
// left as that call set it.
template <class Call>
auto retry_eintr(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto rc = call();
    if (rc != -1 || errno != EINTR) {
      return rc;
    }
  }
}

// Writes all of `bytes`, resuming after partial and interrupted writes. A
// write that accepts no bytes would repeat for ever and fails with "failed to
// write whole buffer" (kind UNSPECIFIED). On an OS error the failure is that
// error (kind OS_ERROR, for callers that act on it: a full disk).
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

// One read into `buffer`, repeated when interrupted: the number of bytes
// read, 0 at the end of the file, or the OS error.
[[nodiscard]] Result<std::size_t> read_some(int fd, std::span<char> buffer);

// Reads until the end of the file, or until `limit` bytes are read (a caller
// that only wants to tell a short file from a long one need not read all of
// it). Resumes after interrupted reads; returns the OS error of a failed one.
[[nodiscard]] Result<std::string> read_all(int fd,
                                           std::size_t limit = std::numeric_limits<std::size_t>::max());

// Reads to the end of the file through `buffer`, handing each read's bytes
// to `take` in order; memory stays that of the buffer, whatever the file's
// size. Stops at the first failure: the OS error of a read, or `take`'s own.
[[nodiscard]] Result<void> read_in_blocks(int fd, std::span<char> buffer,
                                          const std::function<Result<void>(std::string_view)>& take);

// fsync, repeated when interrupted; the OS error on failure.
[[nodiscard]] Result<void> sync_fd(int fd);

// Flushes the directory itself, so that a rename or unlink done in it
// survives a power loss. A file system that cannot sync a directory (EINVAL,
// ENOTSUP) has nothing more to offer, and that is not an error. Returns the
// OS error.
[[nodiscard]] Result<void> sync_directory(std::string_view dir);

// Closes `fd` and reports what close says, for a file whose every byte must
// have been accepted (NFS reports a failed write only here). EINTR counts as
// closed: Linux has released the descriptor by then.
[[nodiscard]] Result<void> close_checked(UniqueFd fd);

}  // namespace lv
