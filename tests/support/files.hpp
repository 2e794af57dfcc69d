#pragma once

#include <string>
#include <vector>

#include "core/failure.hpp"

namespace lv::testing {

// Whole-file helpers; failures are values like everywhere else.
[[nodiscard]] Result<std::string> read_file(const std::string& path);
[[nodiscard]] Result<void> write_file(const std::string& path, const std::string& bytes,
                                      unsigned mode = 0644);
// A directory at `path` with a chain of `depth` directories below it and a
// file at the bottom: deeper than the install directory's clearing goes, it
// is an entry the program cannot remove, as root too.
[[nodiscard]] Result<void> make_directory_chain(const std::string& path, int depth);
// The names in the directory `path`, sorted, without "." and ".."; none
// when it cannot be read.
[[nodiscard]] std::vector<std::string> list_dir(const std::string& path);
// Whether anything is at `path` (lstat: a dangling link counts).
[[nodiscard]] bool path_exists(const std::string& path);

}  // namespace lv::testing
