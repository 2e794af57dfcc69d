/*
 * Builds Failure values and turns them into text: the fail overloads set message and kind, and
 * when wrapping keep the cause behind a shared pointer; os_error and http_status_error fill the
 * numeric fields; failure_kind_name and describe_chain give the log's wording.
 */
#include "core/failure.hpp"

#include <cerrno>
#include <cstring>

namespace lv {

Failure fail(std::string message) {
  return fail(FailureKind::UNSPECIFIED, std::move(message));
}

Failure fail(FailureKind kind, std::string message) {
  Failure f;
  f.message = std::move(message);
  f.kind = kind;
  return f;
}

Failure fail(std::string message, Failure cause) {
  Failure f;
  f.message = std::move(message);
  // Kind, errno and HTTP status are copied up before the cause is moved into its pointer, so
  // is_os_error on the wrapper still matches the lower error.
  f.kind = cause.kind;
  f.os_errno = cause.os_errno;
  f.http_status = cause.http_status;
  f.cause = std::make_shared<const Failure>(std::move(cause));
  return f;
}

Failure fail(FailureKind kind, std::string message, Failure cause) {
  // Unlike the overload above, the wrapper's own kind replaces the cause's, and os_errno and
  // http_status stay zero.
  Failure f = fail(kind, std::move(message));
  f.cause = std::make_shared<const Failure>(std::move(cause));
  return f;
}

std::string os_error_description(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The text is copied into the returned string here, while buf is still in scope.
  return text;
}

Failure os_error(int errnum) {
  Failure f = fail(FailureKind::OS_ERROR,
                   os_error_description(errnum) + " (os error " + std::to_string(errnum) + ")");
  f.os_errno = errnum;
  return f;
}

Failure last_os_error() {
  return os_error(errno);
}

Failure http_status_error(int status, std::string message) {
  Failure f = fail(FailureKind::HTTP_STATUS, std::move(message));
  f.http_status = status;
  return f;
}

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::UNSPECIFIED:
      return "unspecified";
    case FailureKind::OS_ERROR:
      return "os error";
    case FailureKind::HTTP_STATUS:
      return "http status";
    case FailureKind::TRANSPORT:
      return "transport";
    case FailureKind::TIMED_OUT:
      return "timed out";
    case FailureKind::CONNECTION_LOST:
      return "connection lost";
    case FailureKind::RANGE_MISMATCH:
      return "range mismatch";
    case FailureKind::DECODE:
      return "decode";
    case FailureKind::UNSAFE_DIRECTORY:
      return "unsafe directory";
    case FailureKind::SIGNATURE:
      return "signature";
    case FailureKind::BOUND_EXCEEDED:
      return "bound exceeded";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

std::string describe_chain(const Failure& failure) {
  std::string text = failure.message;
  // Each cause adds ": " and its message, so "install failed" caused by "File exists (os error
  // 17)" reads "install failed: File exists (os error 17)".
  for (const Failure* f = failure.cause.get(); f != nullptr; f = f->cause.get()) {
    text += ": ";
    text += f->message;
  }
  return text;
}

}  // namespace lv
