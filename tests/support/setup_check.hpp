#pragma once

#include <cstdio>
#include <cstdlib>

namespace lv::test {

// Stops the test binary at a set-up step that nothing can be tested
// without (the test PKI's certificates, a server's TLS context): `who` names
// the helper, `what` the call that failed.
inline void check_or_abort(bool ok, const char* who, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s failed\n", who, what);
    std::abort();
  }
}

}  // namespace lv::test
