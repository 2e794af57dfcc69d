#!/usr/bin/env bash
# Runs a command with a display: the current one if set, else a private Xvfb
# with openbox, stopped again when the command ends. The scripts' one way to
# get a display (the demo's, the benchmarks'); the tests' own is the same in
# C++ (tests/support/x_session.*).
#   - Xvfb picks a free display itself and reports it (-displayfd), so two
#     sessions started at once never take the same one;
#   - the command starts only once openbox has announced itself on the root
#     window (_NET_SUPPORTING_WM_CHECK naming a window that names itself), so
#     nothing started here races the window manager's start.
# Each wait is bounded (30 s); the exit status is the command's.
set -euo pipefail
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/lv-display.XXXXXX")
xvfb=
wm=
cleanup() {
  [ -z "$wm" ] || kill "$wm" 2>/dev/null || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkfifo "$dir/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset -nolisten tcp 3>"$dir/displayfd" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
number=
read -r -t 30 number <"$dir/displayfd" || true
if [ -z "$number" ]; then
  echo "with-display.sh: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
display=:$number

# The window id the property names on WINDOW (the root when empty).
wm_check() {
  local where=(-root)
  [ -z "${1:-}" ] || where=(-id "$1")
  xprop -display "$display" "${where[@]}" _NET_SUPPORTING_WM_CHECK 2>/dev/null |
    sed -n 's/.*window id # \(0x[0-9a-fA-F]*\).*/\1/p'
}

DISPLAY=$display openbox --sm-disable >"$dir/openbox.log" 2>&1 &
wm=$!
ready=no
for _ in $(seq 600); do
  check=$(wm_check)
  if [ -n "$check" ] && [ "$(wm_check "$check")" = "$check" ]; then
    ready=yes
    break
  fi
  kill -0 "$wm" 2>/dev/null || break
  sleep 0.05
done
if [ "$ready" != yes ]; then
  echo "with-display.sh: openbox did not start on $display:" >&2
  cat "$dir/openbox.log" >&2
  exit 1
fi

DISPLAY=$display "$@"
