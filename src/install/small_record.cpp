/*
 * Reads a small file's bytes only when the name is a regular file within the limit, refusing
 * links, FIFOs and oversized or growing files.
 */
#include "install/small_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/fd_io.hpp"
#include "core/unique_fd.hpp"

namespace lv {

std::optional<std::string> read_small_record(const std::string& path, std::size_t limit,
                                             struct stat* st_out) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  struct stat st{};
  // The size is checked on the opened descriptor, before any byte is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  // One byte past the limit tells a file that grew since the fstat.
  Result<std::string> bytes = read_all(fd.get(), limit + 1);
  // A read that returns more than the limit means the file grew after the fstat.
  if (!bytes || bytes->size() > limit) {
    return std::nullopt;
  }
  if (st_out != nullptr) {
    *st_out = st;
  }
  return std::move(*bytes);
}

}  // namespace lv
