#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace lv {

// A failure as a value: the one-line message a person reads, and optionally
// the lower failure that caused it. Only the outermost message is ever shown;
// the cause is kept for tests and debugging, never appended to the message.
struct Failure {
  std::string message;
  std::shared_ptr<const Failure> cause;
};

template <class T>
using Result = std::expected<T, Failure>;
// Operations that return nothing give Result<void>. There is deliberately no
// shorter alias: in this program "status" is the update status the window shows.

[[nodiscard]] Failure fail(std::string message);

// Wraps `cause` under a message of this step's own; the new message replaces
// the lower one on screen.
[[nodiscard]] Failure fail(std::string message, Failure cause);

// An operating-system error as "{description} (os error {errnum})",
// e.g. "File exists (os error 17)". The number is kept in the text only.
[[nodiscard]] Failure os_error(int errnum);

// The same, for the current errno.
[[nodiscard]] Failure last_os_error();

// The C library's description of `errnum` ("Permission denied").
[[nodiscard]] std::string os_error_description(int errnum);

}  // namespace lv
