#!/usr/bin/env bash
# Builds and runs every test: the release build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the ThreadSanitizer build (the tests that
# share state between threads) and a short bounded run of each fuzz target.
# Window and end-to-end tests start their own Xvfb, window manager and
# servers, so no display is needed here.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${LV_FUZZ_SECONDS:-30}

build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

for preset in release asan tsan fuzz; do
  echo "=== build: $preset"
  build "$preset"
done

# Compiling is the check: a field used without the lock it is annotated with
# fails this build.
echo "=== build: threads-check (clang -Wthread-safety)"
build threads-check

echo "=== fuzz: ${fuzz_seconds}s per target"
scripts/run-fuzzers.sh "$fuzz_seconds"

echo "=== tests: tsan (threads and worker)"
ctest --preset tsan -L 'threads|worker' -j "$jobs"

echo "=== tests: asan"
ctest --preset asan -j "$jobs"

echo "=== tests: release"
ctest --preset release -j "$jobs"
