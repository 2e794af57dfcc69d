#pragma once

#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace lv {

// Flushes the directory itself, so that a rename done in it survives a power
// loss. A file system that cannot sync a directory (EINVAL, ENOTSUP) has
// nothing more to offer, and that is not an error. Returns the OS error.
[[nodiscard]] Result<void> sync_directory(std::string_view dir);

// How replace_file_atomically treats the directory.
struct ReplaceOptions {
  // The directory is flushed after the rename (sync_directory).
  bool sync_directory = false;
};

// Replaces the file at `path` with `bytes` in one step: the bytes go to the
// temporary file `tmp` (beside `path` in `dir`: one file system, so the
// rename is atomic), made fresh (whatever was left at its name, a link or a
// FIFO, is removed first, and the create is exclusive and follows no link, so
// nothing there leads the write elsewhere or blocks it), mode 0666 before the umask, close-on-exec, flushed to
// the disk, then renamed over `path`. A crash leaves the old file or the new
// one, never a torn one. Returns the OS error of the first step that failed;
// the old file then stays as it was and a temporary this call created is
// removed.
[[nodiscard]] Result<void> replace_file_atomically(std::string_view dir, const std::string& path,
                                                   const std::string& tmp, std::string_view bytes,
                                                   ReplaceOptions options);

}  // namespace lv
