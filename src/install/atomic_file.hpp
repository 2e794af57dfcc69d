#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/unique_fd.hpp"

namespace lv {

// How deep clear_name goes into a directory: deeper than anything a person or
// program leaves by accident. A deeper tree is left in place (ELOOP) rather
// than followed down without end.
inline constexpr int CLEAR_DEPTH_LIMIT = 32;

// Removes whatever is at `path` itself: a file, a link (never what it leads
// to), a FIFO, a socket, a device, or a directory with everything in it. Only
// the last part of the path is looked at without following links, and the
// removal of a directory's contents never leaves it, so nothing outside that
// entry is touched. Nothing there is success. Returns the OS error of the
// first entry that could not be removed.
[[nodiscard]] Result<void> clear_name(const std::string& path);

// A file made fresh at `path` for content that is later renamed into place:
// whatever was left at the name is cleared first (a link there would lead
// the write elsewhere, a FIFO would block it), the create is exclusive and
// follows no link, close-on-exec, and the mode is set on the descriptor, so
// the umask has no say. The destructor closes the file and keeps it; a caller
// that gives up calls remove().
class FreshFile {
 public:
  // Returns the OS error of clearing the name or of the create.
  [[nodiscard]] static Result<FreshFile> create(std::string path, mode_t mode);

  // Opens again, for reading and then writing on at its end, a file that an
  // earlier FreshFile left at `path` unfinished (a download that broke off).
  // Only a regular file at the name itself is opened: no link is followed and
  // a FIFO is not waited for. The descriptor starts at byte 0, so the caller
  // can read what is there (through fd()) before writing after it. Returns
  // the OS error; anything but a regular file is "Invalid argument".
  [[nodiscard]] static Result<FreshFile> reopen(std::string path);

  FreshFile(FreshFile&&) noexcept = default;
  FreshFile& operator=(FreshFile&&) noexcept = default;
  ~FreshFile() = default;

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  // Writes all of `bytes`; the OS error on failure.
  [[nodiscard]] Result<void> write(std::string_view bytes);
  // Sets the mode on the descriptor (never through a path that could be a
  // link); the OS error on failure.
  [[nodiscard]] Result<void> set_mode(mode_t mode);
  // Flushes the file to the disk and closes it, reporting what either says:
  // a file renamed into place afterwards is whole, even after a power loss.
  [[nodiscard]] Result<void> flush_and_close();
  // Closes the file and removes it (best effort: there is nothing more to do
  // about a file that cannot be removed).
  void remove() noexcept;

 private:
  FreshFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

// How a file's new content is put in place.
struct AtomicWrite {
  mode_t mode = 0600;
  // The directory is flushed after the rename, so the rename itself survives
  // a power loss.
  bool sync_directory = false;
  // Whatever is at the name and is not a regular file (a directory, a FIFO,
  // a link) is cleared first: a rename cannot replace a directory, and a
  // reader skips the rest. Right for our own names in the install
  // directory; off where the name may hold what is not ours to remove.
  bool clear_target = true;
  // Another temporary name, for writers that may run side by side on one
  // file; by default the name with TEMPORARY_SUFFIX.
  std::string tmp_path;
};

// Renames the finished file `from` over `to` in one step, as `how` says (its
// mode and temporary name are not used). Returns the OS error.
[[nodiscard]] Result<void> rename_into_place(const std::string& from, const std::string& to,
                                             const AtomicWrite& how);

// Replaces the file at `path` with `bytes` in one step: a FreshFile at the
// temporary name (one directory, one file system, so the rename is atomic),
// flushed, then renamed into place. A crash leaves the old file or the new
// one, never a torn one. Returns the OS error of the first step that failed;
// the old file then stays as it was and the temporary is removed.
[[nodiscard]] Result<void> write_file_atomically(const std::string& path, std::string_view bytes,
                                                 const AtomicWrite& how);

}  // namespace lv
