#include "core/failure.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace lv {
namespace {

TEST(Failure, OsErrorsReadAsDescriptionAndNumber) {
  struct Case {
    int errnum;
    const char* text;
  };
  const Case cases[] = {
      {EEXIST, "File exists (os error 17)"},
      {EACCES, "Permission denied (os error 13)"},
      {ENOENT, "No such file or directory (os error 2)"},
      {ENOSPC, "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(os_error(c.errnum).message, c.text);
  }
}

TEST(Failure, WrappingShowsOnlyTheOuterMessageAndKeepsTheCause) {
  const Failure f = fail("Failed to move old launcher aside (is it still running?)", os_error(EBUSY));
  EXPECT_EQ(f.message, "Failed to move old launcher aside (is it still running?)");
  ASSERT_NE(f.cause, nullptr);
  EXPECT_EQ(f.cause->message, "Device or resource busy (os error 16)");
  EXPECT_EQ(f.cause->cause, nullptr);
  EXPECT_EQ(fail("alone").cause, nullptr);
}

}  // namespace
}  // namespace lv
