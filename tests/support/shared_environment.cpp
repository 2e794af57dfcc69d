/*
 * Keeps one test PKI per process behind a mutex: shared_pki makes its folder and certificates on
 * the first call and hands back the same TestPki afterwards, and TearDown destroys both once all
 * tests are done.
 */
#include "support/shared_environment.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "support/temp_dir.hpp"
#include "worker/update_worker.hpp"

namespace lv::test {
namespace {

struct SharedPki {
  std::mutex mutex;
  std::unique_ptr<TempDir> dir;  // guarded by mutex
  std::optional<TestPki> pki;    // guarded by mutex
};

SharedPki& shared() {
  static SharedPki s;
  return s;
}

}  // namespace

void SharedEnvironment::SetUp() {
  init_worker_globals();
}

void SharedEnvironment::TearDown() {
  SharedPki& s = shared();
  const std::lock_guard lock(s.mutex);
  // The PKI goes first, then the folder whose destructor deletes the files its paths name.
  s.pki.reset();
  s.dir.reset();
}

const TestPki& shared_pki() {
  SharedPki& s = shared();
  const std::lock_guard lock(s.mutex);
  if (!s.pki) {
    s.dir = std::make_unique<TempDir>("lv-pki");
    s.pki = make_test_pki(s.dir->path());
  }
  return *s.pki;
}

}  // namespace lv::test
