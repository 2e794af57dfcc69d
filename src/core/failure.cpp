#include "core/failure.hpp"

#include <cerrno>
#include <cstring>

namespace lv {

Failure fail(std::string message) { return Failure{std::move(message), nullptr}; }

Failure fail(std::string message, Failure cause) {
  return Failure{std::move(message), std::make_shared<const Failure>(std::move(cause))};
}

std::string os_error_description(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return text;
}

Failure os_error(int errnum) {
  return fail(os_error_description(errnum) + " (os error " + std::to_string(errnum) + ")");
}

Failure last_os_error() { return os_error(errno); }

}  // namespace lv
