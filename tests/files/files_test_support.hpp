#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lv::test {

// Short forms of the shared whole-file helpers for these tests: a read that
// fails reads as nothing, a write that fails fails the test.
inline void write_file(const std::string& path, std::string_view bytes) {
  if (Result<void> written = testing::write_file(path, std::string(bytes)); !written) {
    ADD_FAILURE() << written.error().message;
  }
}

inline std::string read_file(const std::string& path) {
  return testing::read_file(path).value_or("");
}

}  // namespace lv::test
