#pragma once

#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "core/failure.hpp"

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
// write whole buffer" (errno then 0). On an OS error the failure is that
// error, and errno still holds it, for callers that act on its kind (a full
// disk).
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

// Reads until the end of the file, or until `limit` bytes are read (a caller
// that only wants to tell a short file from a long one need not read all of
// it). Resumes after interrupted reads; returns the OS error of a failed one.
[[nodiscard]] Result<std::string> read_all(int fd,
                                           std::size_t limit = std::numeric_limits<std::size_t>::max());

// fsync, repeated when interrupted; the OS error on failure.
[[nodiscard]] Result<void> sync_fd(int fd);

}  // namespace lv
