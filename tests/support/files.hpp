#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

// Whole files for tests, one way: reads and writes are values, so a setup
// step that fails can fail its test (ASSERT_OK) rather than a later check.
namespace lv::test {

// The file's bytes. Compared with EXPECT_EQ against a string, a file that
// cannot be read is unequal to every string, the empty one included.
[[nodiscard]] Result<std::string> read_file(const std::string& path);
// Creates or truncates `path` and gives it `mode` (not what the umask leaves).
[[nodiscard]] Result<void> write_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);
// mkdir with `mode` (not what the umask leaves).
[[nodiscard]] Result<void> make_directory(const std::string& path, unsigned mode = 0755);
// Removes the file, link or other non-directory at `path`; nothing there
// is no failure (a reset before a run of its own).
[[nodiscard]] Result<void> remove_if_present(const std::string& path);
// chmod that says why it failed.
[[nodiscard]] Result<void> change_mode(const std::string& path, unsigned mode);
// A directory at `path` with a chain of `depth` directories below it and a
// file at the bottom: deeper than the install directory's clearing goes, it
// is an entry the program cannot remove, as root too.
[[nodiscard]] Result<void> make_directory_chain(const std::string& path, int depth);
// The names in the directory `path`, sorted, without "." and ".."; none
// when it cannot be read.
[[nodiscard]] std::vector<std::string> list_dir(const std::string& path);
// Whether anything is at `path` (lstat: a dangling link counts).
[[nodiscard]] bool path_exists(const std::string& path);
// Waits until the file system's clock in `dir` has moved past the last
// change of `path` (probing with a file of its own, which it removes), so
// that whatever is written next is clearly newer than `path` by the file
// system's own timestamps, however coarse they are. Fails after a few
// seconds without a tick.
[[nodiscard]] Result<void> wait_until_newer_than(const std::string& dir, const std::string& path);
// The permission bits of what `path` leads to; 0 when nothing does.
[[nodiscard]] unsigned file_mode(const std::string& path);

}  // namespace lv::test

namespace lv {
// Readable assertion output for a read: the bytes, or why there are none.
void PrintTo(const Result<std::string>& read, std::ostream* os);
}  // namespace lv
