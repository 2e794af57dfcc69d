#include "app/toolkit_environment.hpp"

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace lv {

namespace {

// A compose table with no sequences; every system has it.
constexpr const char* EMPTY_COMPOSE_TABLE = "/dev/null";

}  // namespace

void prepare_toolkit_environment() {
  // NOLINTBEGIN(concurrency-mt-unsafe): the main thread, before any other
  const char* ctype = std::setlocale(LC_CTYPE, nullptr);
  if (ctype != nullptr && std::strcmp(ctype, "C") == 0) {
    std::setlocale(LC_CTYPE, "");
  }
  // Should it fail, only the time it saves is lost.
  static_cast<void>(::setenv("XCOMPOSEFILE", EMPTY_COMPOSE_TABLE, 1));
  // NOLINTEND(concurrency-mt-unsafe)
}

}  // namespace lv
