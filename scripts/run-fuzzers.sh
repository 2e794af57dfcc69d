#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for a bounded time on a scratch copy of
# its seed corpus. Any crash fails the run and leaves the input under
# build/fuzz/crashes/ to be kept as a regression case.
#
# libFuzzer runs a target on one thread, so the targets run side by side, as
# many at once as there are processors (LV_FUZZ_JOBS): each still gets its
# whole time on a core of its own, and the stage takes the time of one round
# per core instead of every target's in turn.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=${LV_FUZZ_JOBS:-$(nproc)}
out=build/fuzz/crashes
mkdir -p "$out"
shopt -s nullglob
targets=(build/fuzz/fuzz/*_fuzzer)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets built" >&2
  exit 1
fi

# fuzz TARGET: one bounded run, its log in build/fuzz/NAME.log, its exit
# status in build/fuzz/NAME.rc.
fuzz() {
  local target=$1 name work log dict=() rc=0
  name=$(basename "$target" _fuzzer)
  work=build/fuzz/corpus/$name
  log=build/fuzz/$name.log
  mkdir -p "$work"
  cp -n fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
  if [ -f fuzz/"$name".dict ]; then
    dict=(-dict=fuzz/"$name".dict)
  fi
  "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/$name-" "${dict[@]}" "$work" \
    >"$log" 2>&1 || rc=$?
  echo "$rc" >"build/fuzz/$name.rc"
}

running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz "$target" &
  running=$((running + 1))
done
wait

status=0
for target in "${targets[@]}"; do
  name=$(basename "$target" _fuzzer)
  log=build/fuzz/$name.log
  echo "--- $name"
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb|==.*ERROR|SUMMARY)' "$log" || true
  rc=$(cat "build/fuzz/$name.rc" 2>/dev/null || echo 1)
  if [ "$rc" -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "--- $name failed (exit status $rc); its input is in $out/" >&2
    # 1, not libFuzzer's own 77, which to the test command's readers means
    # "skipped".
    status=1
  fi
done
exit "$status"
