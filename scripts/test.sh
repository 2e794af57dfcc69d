#!/usr/bin/env bash
# Builds and runs every test: the release build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the ThreadSanitizer build (the tests that
# share state between threads) and a short bounded run of each fuzz target.
# Window and end-to-end tests start their own Xvfb, window manager and
# servers, so no display is needed here.
#
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the developer's inner loop: the format check,
#                             the unit tests' executables (target
#                             lv_unit_tests, nothing else of the tree) and
#                             the unit tests (no sanitizers, no fuzzing, no
#                             network, window or end-to-end tests)
#
# Each stage's time is printed when it ends, and all stages' at the end, so
# the suite's time in CI stays in sight. The whole command has a budget:
# 45 minutes (LV_TEST_BUDGET_SECONDS) for a clean checkout on a two-core
# machine. A run that takes longer fails, even with every test passed, so a
# new suite cannot push CI towards its limit unnoticed; trim or move tests
# down a level rather than raise the budget.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=no
case "${1:-}" in
  "") ;;
  --quick) quick=yes ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

jobs=$(nproc)
fuzz_seconds=${LV_FUZZ_SECONDS:-30}
budget=${LV_TEST_BUDGET_SECONDS:-2700}

timings=()
suite_start=$SECONDS

# stage NAME COMMAND...: runs one stage and notes how long it took.
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "=== $name"
  "$@"
  local took=$((SECONDS - start))
  timings+=("$(printf '%6ds  %s' "$took" "$name")")
  echo "=== $name: ${took}s"
}

report_times() {
  echo "=== stage times"
  local line
  for line in "${timings[@]}"; do
    echo "$line"
  done
  printf '%6ds  total\n' "$((SECONDS - suite_start))"
}
# Also when a stage fails: the times up to there are still worth seeing.
trap report_times EXIT

# build PRESET [BUILD_ARGS...]
build() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" "$@"
}

stage "dependencies" scripts/install-deps.sh
# First: it takes seconds, and a file it fails on is one to fix before the
# build (scripts/format.sh rewrites it).
stage "format (clang-format --dry-run --Werror)" scripts/format.sh --check

if [ "$quick" = yes ]; then
  stage "build: release, unit tests only" build release --target lv_unit_tests
  stage "tests: release, unit" ctest --preset release -j "$jobs" -L '^unit$'
  exit 0
fi

for preset in release asan tsan fuzz; do
  stage "build: $preset" build "$preset"
done

# Compiling is the check: a field used without the lock it is annotated with
# fails this build. clang-tidy then reads src/ and tools/ with that tree's
# compile commands (clang 19, C++23, the same flags); any finding fails.
stage "build: threads-check (clang -Wthread-safety)" build threads-check
stage "threads-check: clang-tidy of src/ and tools/" scripts/tidy.sh build/threads-check

stage "fuzz: ${fuzz_seconds}s per target" scripts/run-fuzzers.sh "$fuzz_seconds"
stage "tests: tsan (threads and worker)" ctest --preset tsan -L 'threads|worker' -j "$jobs"
stage "tests: asan" ctest --preset asan -j "$jobs"
stage "tests: release" ctest --preset release -j "$jobs"

total=$((SECONDS - suite_start))
if [ "$total" -gt "$budget" ]; then
  echo "=== over budget: ${total}s, the budget is ${budget}s (LV_TEST_BUDGET_SECONDS)" >&2
  exit 1
fi
echo "=== within budget: ${total}s of ${budget}s"
