/*
 * Declares small test helpers: a lowercase-hex SHA-256, whole-file reads that return empty text on
 * failure, writes that fail the test instead of returning an error, and checks for a path's
 * presence and permission bits.
 */
#pragma once

#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace lv::test {

using TempDir = testing::TempDir;

[[nodiscard]] std::string sha256_hex(std::string_view bytes);
[[nodiscard]] std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);
[[nodiscard]] bool exists(const std::string& path);         // lstat: links count too
[[nodiscard]] unsigned file_mode(const std::string& path);  // permission bits

}  // namespace lv::test
