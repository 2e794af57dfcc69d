#pragma once

#include <gtest/gtest.h>

#include "support/test_pki.hpp"

namespace lv::test {

// What every test binary shares, set up once per process by the one
// environment the tests' main registers (test_main.cpp): the worker's
// process-wide state (libcurl's global set-up) before any test, and the test
// PKI's folder removed after the last.
class SharedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// The certificates made at test time, made on the first call (key
// generation takes a while, and most test binaries never ask) and kept for
// every later test of the process.
[[nodiscard]] const TestPki& shared_pki();

}  // namespace lv::test
