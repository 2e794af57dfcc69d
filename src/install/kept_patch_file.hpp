#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "install/atomic_file.hpp"

namespace lv {

// The bytes of a patch kept on the disk as they arrive (lv-launcher.patch),
// so that an attempt that ends before its patch does, or a process killed
// mid-patch, leaves what a later attempt needs to decode again and ask the
// server only for the rest. A patch decoder's state cannot be saved; its
// input can. Never flushed: a power loss may cut the file's end (the next
// attempt asks for more) or leave bytes that were never the patch's, which
// fail the decode or the launcher's digest and so never reach the launcher.
class KeptPatchFile {
 public:
  explicit KeptPatchFile(std::string path) : path_(std::move(path)) {}

  // Makes the file afresh (a FreshFile: whatever was at the name cleared
  // first, mode 0600). Returns the OS error.
  [[nodiscard]] Result<void> make_fresh();

  // Opens the file an earlier attempt left, hands its bytes in order to
  // `take` a block at a time (memory stays that of one block) and keeps it
  // open to append after them. Returns the bytes it holds. Fails with the
  // OS error of the open or a read, or with `take`'s failure; nothing is
  // then held open.
  [[nodiscard]] Result<std::uint64_t> take_over(const std::function<Result<void>(std::string_view)>& take);

  // True while a file is open to append to.
  [[nodiscard]] bool is_open() const noexcept { return file_.has_value(); }

  // Appends all of `bytes`; the OS error.
  [[nodiscard]] Result<void> append(std::string_view bytes);

  // Closes the file and keeps it, for a later attempt.
  void close() noexcept { file_.reset(); }
  // Closes and removes the file it holds open; nothing when none is (a
  // file left at the name goes with clear_kept_patch).
  void discard();

 private:
  std::string path_;
  std::optional<FreshFile> file_;
};

// Removes the kept patch bytes of the install directory and their record
// (the record first: bytes without a record are never used). Nothing there
// is success; a failure is left to the next attempt, which removes bytes of
// no use before anything else.
void clear_kept_patch(std::string_view install_dir);

}  // namespace lv
