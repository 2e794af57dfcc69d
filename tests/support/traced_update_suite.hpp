#pragma once

#include <gtest/gtest.h>

#include "support/fault_tracing.hpp"
#include "support/update_run_fixture.hpp"

namespace lv::test {

// A suite of update runs under strace, one per `Param`: the suite's server
// set-up is shared, and every case skips where strace is missing.
template <class Param>
class TracedUpdateSuite : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!have_program(STRACE)) {
      GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh)";
    }
  }
};

}  // namespace lv::test
