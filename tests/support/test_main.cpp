// The main of every test binary: gtest's, with the one shared environment
// registered before the tests run.
#include <gtest/gtest.h>

#include "support/shared_environment.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new lv::test::SharedEnvironment);  // gtest owns it
  return RUN_ALL_TESTS();
}
