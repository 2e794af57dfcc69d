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

// Code up the stack decides on the kind, so a wrapper keeps its cause's kind
// and numbers unless it names a kind of its own.
TEST(Failure, KindsSurviveWrappingUnlessReplaced) {
  struct Case {
    const char* name;
    Failure failure;
    FailureKind kind;
    int os_errno;
    int http_status;
  };
  const Case cases[] = {
      {"plain", fail("plain"), FailureKind::UNSPECIFIED, 0, 0},
      {"OS error", os_error(ENOSPC), FailureKind::OS_ERROR, ENOSPC, 0},
      {"OS error wrapped", fail("Failed to move old launcher aside", os_error(EBUSY)), FailureKind::OS_ERROR,
       EBUSY, 0},
      {"HTTP status wrapped twice",
       fail("outer", fail("inner", http_status_error(404, "HTTP status client error"))),
       FailureKind::HTTP_STATUS, 0, 404},
      {"own kind", fail(FailureKind::DECODE, "error decoding response body"), FailureKind::DECODE, 0, 0},
      {"own kind over an HTTP status",
       fail(FailureKind::SIGNATURE, "manifest signature missing",
            http_status_error(404, "HTTP status client error")),
       FailureKind::SIGNATURE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.failure.kind, c.kind);
    EXPECT_EQ(c.failure.os_errno, c.os_errno);
    EXPECT_EQ(c.failure.http_status, c.http_status);
  }
  EXPECT_TRUE(is_os_error(os_error(EEXIST), EEXIST));
  EXPECT_FALSE(is_os_error(os_error(EEXIST), ENOENT));
  EXPECT_FALSE(is_os_error(fail("File exists (os error 17)"), EEXIST));
}

}  // namespace
}  // namespace lv
