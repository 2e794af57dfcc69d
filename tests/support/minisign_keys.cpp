/*
 * Creates a minisign key pair without a password by running the tool with -G -W and the given
 * public and secret key paths. A missing tool path, a failed start or a nonzero exit becomes a
 * failure, the last one carrying minisign's standard error.
 */
#include "support/minisign_keys.hpp"

#include <chrono>

#include "support/process.hpp"

namespace lv::test {

Result<void> make_minisign_key_pair(const std::string& minisign, const std::string& pub,
                                    const std::string& sec) {
  if (minisign.empty()) {
    return std::unexpected(fail("the minisign tool was not found when configuring"));
  }
  Result<ProcessOutput> made = run_process(command({minisign, "-G", "-W", "-p", pub, "-s", sec}), 60s);
  if (!made) {
    return std::unexpected(fail("cannot run minisign -G", made.error()));
  }
  if (!made->exited(0)) {
    return std::unexpected(fail("minisign -G ended with " + describe(made->exit) + ": " + made->err));
  }
  return {};
}

}  // namespace lv::test
