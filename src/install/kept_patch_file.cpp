#include "install/kept_patch_file.hpp"

#include <cerrno>
#include <vector>

#include "core/fd_io.hpp"
#include "install/install_paths.hpp"
#include "install/resume_record.hpp"

namespace lv {

namespace {

// Reads of a kept patch: a few of the HTTP client's chunks at a time.
constexpr std::size_t KEPT_READ_BLOCK = std::size_t{64} << 10;

}  // namespace

Result<void> KeptPatchFile::make_fresh() {
  file_.reset();
  Result<FreshFile> file = FreshFile::create(path_, 0600);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  file_.emplace(std::move(*file));
  return {};
}

Result<std::uint64_t> KeptPatchFile::take_over(const std::function<Result<void>(std::string_view)>& take) {
  file_.reset();
  // Opened as it was made: a link or a FIFO put at the name since is never
  // read or written through.
  Result<FreshFile> file = FreshFile::reopen(path_);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  std::uint64_t held = 0;
  std::vector<char> buffer(KEPT_READ_BLOCK);
  if (Result<void> read = read_in_blocks(file->fd(), buffer,
                                         [&](std::string_view bytes) {
                                           held += bytes.size();
                                           return take(bytes);
                                         });
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  // Read to the end: the next append goes after these bytes.
  file_.emplace(std::move(*file));
  return held;
}

Result<void> KeptPatchFile::append(std::string_view bytes) {
  if (!file_) {
    return std::unexpected(os_error(EBADF));
  }
  return file_->write(bytes);
}

void KeptPatchFile::discard() {
  if (file_) {
    file_->remove();
    file_.reset();
  }
}

void clear_kept_patch(std::string_view install_dir) {
  (void)clear_patch_resume_record(install_dir);
  (void)clear_name(launcher_patch_path(install_dir));
}

}  // namespace lv
