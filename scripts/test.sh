#!/usr/bin/env bash
# Builds and runs every test: the release build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the ThreadSanitizer build (the tests that
# share state between threads) and a short bounded run of each fuzz target.
# Window and end-to-end tests start their own Xvfb, window manager and
# servers, so no display is needed here.
#
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the developer's inner loop: the release build
#                             and its unit tests only (no sanitizers, no
#                             fuzzing, no network, window or end-to-end tests)
#
# Each stage's time is printed when it ends, and all stages' at the end, so
# the suite's time in CI stays in sight.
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
# The Wayland tests under headless sway are built and can be run by hand
# (ctest -R Wayland), but are kept out of this command until they are steady:
# the window's capture under sway sometimes includes the title bar and cuts
# the footer, so the scale tests fail now and then.
not_yet=Wayland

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

build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

stage "dependencies" scripts/install-deps.sh

if [ "$quick" = yes ]; then
  stage "build: release" build release
  stage "tests: release, unit" ctest --preset release -j "$jobs" -L '^unit$' -E "$not_yet"
  exit 0
fi

for preset in release asan tsan fuzz; do
  stage "build: $preset" build "$preset"
done

stage "fuzz: ${fuzz_seconds}s per target" scripts/run-fuzzers.sh "$fuzz_seconds"
stage "tests: tsan (threads and worker)" ctest --preset tsan -L 'threads|worker' -j "$jobs"
stage "tests: asan" ctest --preset asan -j "$jobs" -E "$not_yet"
stage "tests: release" ctest --preset release -j "$jobs" -E "$not_yet"
