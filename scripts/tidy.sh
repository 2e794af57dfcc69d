#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the C++ of src/ and tools/ with the
# compile commands of a clang 19 build tree, the threads-check one unless
# told otherwise, so it parses the code with the flags that tree compiles it
# with. Any finding fails the run. Prints how long it took.
#
#   scripts/tidy.sh [BUILD_DIR [FILE_REGEX]]
#
# BUILD_DIR needs only to be configured (its compile_commands.json and the
# headers CMake writes); FILE_REGEX narrows the files, e.g. 'src/formats/'.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/threads-check}
files=${2:-}

[ -f "$build/compile_commands.json" ] ||
  { echo "tidy.sh: no $build/compile_commands.json (configure it: cmake --preset threads-check)" >&2; exit 2; }
for tool in clang-tidy-19 run-clang-tidy-19; do
  command -v "$tool" >/dev/null ||
    { echo "tidy.sh: $tool not found (scripts/install-deps.sh installs it)" >&2; exit 2; }
done

start=$SECONDS
status=0
run-clang-tidy-19 -clang-tidy-binary "$(command -v clang-tidy-19)" -p "$build" -j "$(nproc)" -quiet \
  -warnings-as-errors="*" "^$root/(src|tools)/.*${files}.*\.(cpp|cc|c)\$" || status=$?
echo "tidy.sh: clang-tidy over src/ and tools/ took $((SECONDS - start))s"
exit $status
