#!/usr/bin/env bash
# The soak of the update code under random faults (tests/soak/soak.py), run
# against the release tree's programs. Needs root.
#
#   scripts/soak.sh [--build DIR] [--cycles N] [--seed S] [--signed|--unsigned]
#                   [--work DIR] [--liveness-every N] [--resource-every N]
#
# --build is the build tree (default build/release); it must hold
# update_once, lv-publish and soak_launcher (cmake --build --preset release).
# Every other argument goes to soak.py: --cycles (default 200), --seed (the
# one a failure printed, to replay it; default a new one), --signed or
# --unsigned (default: by the seed), --work (default a folder under /tmp,
# removed when the soak passes). Exit status: soak.py's (0 passed, 1 an
# invariant failed, 77 skipped).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/release
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
build=$(cd "$build" && pwd)
update_once=$build/tools/update-once/update_once
publish=$build/tools/lv-publish/lv-publish
launcher=$build/tests/soak/soak_launcher
for program in "$update_once" "$publish" "$launcher"; do
  [ -x "$program" ] || {
    echo "soak.sh: $program is missing: cmake --build --preset release --target update_once lv-publish soak_launcher" >&2
    exit 2
  }
done
exec python3 "$root/tests/soak/soak.py" --update-once "$update_once" --publish "$publish" \
  --launcher "$launcher" "${args[@]}"
