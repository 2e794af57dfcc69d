#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for a bounded time on a scratch copy of
# its seed corpus. Any crash fails the run and leaves the input under
# build/fuzz/crashes/ to be kept as a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
out=build/fuzz/crashes
mkdir -p "$out"
shopt -s nullglob
targets=(build/fuzz/fuzz/*_fuzzer)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets built" >&2
  exit 1
fi
for target in "${targets[@]}"; do
  name=$(basename "$target" _fuzzer)
  work=build/fuzz/corpus/$name
  mkdir -p "$work"
  cp -n fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
  echo "--- $name"
  log=build/fuzz/$name.log
  dict=()
  if [ -f fuzz/"$name".dict ]; then
    dict=(-dict=fuzz/"$name".dict)
  fi
  rc=0
  "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/$name-" "${dict[@]}" "$work" >"$log" 2>&1 || rc=$?
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb|==.*ERROR|SUMMARY)' "$log" || true
  if [ "$rc" -ne 0 ]; then
    tail -n 40 "$log" >&2
    exit "$rc"
  fi
done
