#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace lv {

// What kind of failure a Failure is, for code that must act on it. Code
// decides on the kind (and on the OS error number or HTTP status it comes
// with), never on the message's text.
enum class FailureKind {
  UNSPECIFIED,       // nothing a caller acts on
  OS_ERROR,          // a system call failed; `os_errno` says how
  HTTP_STATUS,       // the server answered 400 to 599; `http_status` says which
  TRANSPORT,         // the request could not be made (connect, TLS, redirect)
  TIMED_OUT,         // a time limit fired: the whole request's, or the trickle floor's
  CONNECTION_LOST,   // a response broke off (reset, closed early, gone silent): the rest may be asked for
  RANGE_MISMATCH,    // a part of a file that does not continue what is held
  DECODE,            // bytes that are not what they claim (a response body, a record)
  SIGNATURE,         // a manifest signature that is missing, invalid or refused
  UNSAFE_DIRECTORY,  // a directory another user controls, where nothing may be trusted
  BOUND_EXCEEDED,    // more bytes than allowed were announced or sent
};

// A failure as a value: the one-line message a person reads, its kind, and
// optionally the lower failure that caused it. Only the outermost message is
// ever shown; the cause is kept for tests and debugging, never appended to
// the message.
struct Failure {
  std::string message;
  std::shared_ptr<const Failure> cause;
  FailureKind kind = FailureKind::UNSPECIFIED;
  int os_errno = 0;     // with OS_ERROR: the errno value
  int http_status = 0;  // with HTTP_STATUS: the response's status code
};

template <class T>
using Result = std::expected<T, Failure>;
// Operations that return nothing give Result<void>. There is deliberately no
// shorter alias: in this program "status" is the update status the window shows.

[[nodiscard]] Failure fail(std::string message);

// A failure of one of our own kinds.
[[nodiscard]] Failure fail(FailureKind kind, std::string message);

// Wraps `cause` under a message of this step's own; the new message replaces
// the lower one on screen. The kind, OS error and HTTP status stay the
// cause's, so a caller further up can still act on what went wrong.
[[nodiscard]] Failure fail(std::string message, Failure cause);

// The same, with a kind of this step's own instead of the cause's.
[[nodiscard]] Failure fail(FailureKind kind, std::string message, Failure cause);

// An operating-system error as "{description} (os error {errnum})",
// e.g. "File exists (os error 17)", of kind OS_ERROR with `os_errno` set.
[[nodiscard]] Failure os_error(int errnum);

// The same, for the current errno.
[[nodiscard]] Failure last_os_error();

// An HTTP status failure with the message given.
[[nodiscard]] Failure http_status_error(int status, std::string message);

// The C library's description of `errnum` ("Permission denied").
[[nodiscard]] std::string os_error_description(int errnum);

// The kind's name as a log shows it ("os error", "http status", "decode"...).
[[nodiscard]] std::string_view failure_kind_name(FailureKind kind);

// The whole chain, outermost first, joined with ": ", for a log that keeps
// what the screen leaves out.
[[nodiscard]] std::string describe_chain(const Failure& failure);

// True when `failure` is the OS error `errnum`.
[[nodiscard]] inline bool is_os_error(const Failure& failure, int errnum) {
  return failure.kind == FailureKind::OS_ERROR && failure.os_errno == errnum;
}

}  // namespace lv
