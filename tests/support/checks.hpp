#pragma once

#include <gtest/gtest.h>

#include "core/failure.hpp"

// A Result as an assertion: ASSERT_OK(write_file(...)) stops a test whose
// setup step failed, with the failure's whole chain as the reason.
namespace lv::test {

template <class T>
[[nodiscard]] ::testing::AssertionResult succeeded(const Result<T>& result) {
  if (result) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << describe_chain(result.error());
}

}  // namespace lv::test

#define ASSERT_OK(expr) ASSERT_TRUE(::lv::test::succeeded(expr))
#define EXPECT_OK(expr) EXPECT_TRUE(::lv::test::succeeded(expr))
