#!/usr/bin/env bash
# Patched updates against full downloads. For each pair of launchers (an
# installed one and the next release) lv-publish writes the release tree
# with its patch; nginx serves it over TLS at 50 Mbit/s (limit_rate) in
# network namespaces of its own (scripts/cut-net.sh, no cut); update_once
# (the update code without a window) runs from the old launcher installed
# to the new one in place and the launcher started, once with the patch
# served and once without it (the full download), alternately, `--pairs`
# times. Printed per pair: the patch's size as a share of the launcher, the
# median time to launch of each route and their ratio, the peak resident
# and the peak anonymous memory of each route, and the CPU time of the patched update against
# `openssl dgst -sha256` of the new launcher. Needs root.
#
#   bench/patch.sh [--build-dir DIR] [--pairs N] [--synthetic-mib N]
#                  [--work DIR] [--skip-synthetic] [--jdk-debs DIR]
#
# The pairs:
#   prelauncher  lv-prelauncher of this build against the one in
#                /work/main's build (two nearby commits), when that exists;
#   libjvm       libjvm.so of openjdk-17-jre-headless at the two versions in
#                --jdk-debs (two .deb files fetched with apt-get download);
#   synthetic    N MiB (default 1024) of random bytes, and the same with 1 %
#                of its 4 KiB blocks rewritten and 4 MiB inserted a third of
#                the way in, shifting the rest.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$here/build/release
pairs=3
synthetic_mib=1024
work=/tmp/lv-bench-patch
skip_synthetic=0
jdk_debs=""
rate=6250k  # 50 Mbit/s in nginx's bytes per second
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    --synthetic-mib) synthetic_mib=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --skip-synthetic) skip_synthetic=1; shift ;;
    --jdk-debs) jdk_debs=$2; shift 2 ;;
    *) echo "bench/patch.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "bench/patch.sh: needs root (network namespaces)" >&2; exit 1; }
publish=$build/tools/lv-publish/lv-publish
update_once=$build/tools/update-once/update_once
for exe in "$publish" "$update_once"; do
  [ -x "$exe" ] || { echo "bench/patch.sh: build $exe first" >&2; exit 1; }
done
mkdir -p "$work"
rig=$work/rig
cleanup() { "$here/scripts/cut-net.sh" stop --dir "$rig" >/dev/null 2>&1 || true; }
trap cleanup EXIT

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# One pair: NAME OLD NEW.
bench_pair() {
  local name=$1 old=$2 new=$3
  local site=$work/site-$name
  rm -rf "$site"
  "$publish" --version 1 --output "$site" "$old" >/dev/null
  sleep 0.05
  local out
  out=$("$publish" --version 2 --output "$site" "$new")
  local patch_line
  patch_line=$(grep -E '^(patch|no patch)' <<<"$out" || true)
  local patch_file
  patch_file=$(find "$site/launcher/linux/patch" -name '*.zst' 2>/dev/null | head -n 1)
  local size_new size_patch=0
  size_new=$(stat -c %s "$new")
  [ -z "$patch_file" ] || size_patch=$(stat -c %s "$patch_file")

  "$here/scripts/cut-net.sh" start --dir "$rig" --root "$site" --limit-rate "$rate" >/dev/null
  local url ca
  url=$(cat "$rig/url")
  ca=$(cat "$rig/ca")
  local install=$work/install-$name
  local -a t_patch=() t_full=() rss_patch=() rss_full=() anon_patch=() anon_full=() cpu_patch=() cpu_full=()
  run_once() {  # ROUTE
    rm -rf "$install"
    mkdir -p "$install"
    cp "$old" "$install/lv-launcher"
    chmod 0755 "$install/lv-launcher"
    printf '{\n  "version": "1"\n}' >"$install/prelauncher_state.json"
    sync
    echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true
    # The launcher it starts may print too (the pre-launcher as a launcher
    # has no display): the figures go to a file of their own.
    "$here/scripts/cut-net.sh" exec --dir "$rig" -- /usr/bin/time -o "$work/time" -f '%e %U %S %M' \
      "$update_once" "$install" "$url" "$ca" >/dev/null 2>&1 &
    local runner=$! pid="" anon=0 a
    # Peak anonymous memory (RssAnon), sampled every 10 ms: the mapped
    # launchers are file pages, which the RSS above counts too.
    while kill -0 "$runner" 2>/dev/null; do
      [ -n "$pid" ] || pid=$(pgrep -f -x "$update_once $install $url $ca" | head -n 1) || true
      if [ -n "$pid" ]; then
        a=$(awk '/^RssAnon:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
        [ -z "$a" ] || [ "$a" -le "$anon" ] || anon=$a
      fi
      sleep 0.01
    done
    wait "$runner" || true
    local stats
    stats="$(tail -n 1 "$work/time") $anon"
    cmp -s "$install/lv-launcher" "$new" || { echo "bench/patch.sh: $name $1: wrong launcher installed" >&2; exit 1; }
    echo "$stats"
  }
  local i s
  for i in $(seq "$pairs"); do
    for route in patch full; do
      if [ "$route" = full ] && [ -n "$patch_file" ]; then mv "$patch_file" "$patch_file.off"; fi
      s=$(run_once "$route")
      if [ "$route" = full ] && [ -n "$patch_file" ]; then mv "$patch_file.off" "$patch_file"; fi
      read -r wall user sys rss anon <<<"$s"
      if [ "$route" = patch ]; then
        t_patch+=("$wall"); rss_patch+=("$rss"); anon_patch+=("$anon")
        cpu_patch+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')")
      else
        t_full+=("$wall"); rss_full+=("$rss"); anon_full+=("$anon")
        cpu_full+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')")
      fi
    done
  done
  cleanup
  local hash_cpu
  hash_cpu=$( { /usr/bin/time -f '%U %S' openssl dgst -sha256 "$new" >/dev/null; } 2>&1 | awk '{ print $1 + $2 }')
  local mp mf
  mp=$(printf '%s\n' "${t_patch[@]}" | median)
  mf=$(printf '%s\n' "${t_full[@]}" | median)
  printf '%s: launcher %d bytes, patch %d bytes (%.2f %%)\n' "$name" "$size_new" "$size_patch" \
    "$(awk -v p="$size_patch" -v n="$size_new" 'BEGIN { print 100 * p / n }')"
  printf '  %s\n' "$patch_line"
  printf '  time to launch at 50 Mbit/s: patched %.2f s, full %.2f s (median of %d), ratio %.3f\n' "$mp" "$mf" \
    "$pairs" "$(awk -v a="$mp" -v b="$mf" 'BEGIN { print a / b }')"
  printf '  peak RSS: patched %s KiB, full %s KiB (median)\n' "$(printf '%s\n' "${rss_patch[@]}" | median)" \
    "$(printf '%s\n' "${rss_full[@]}" | median)"
  printf '  peak anonymous memory: patched %s KiB, full %s KiB (median)\n' \
    "$(printf '%s\n' "${anon_patch[@]}" | median)" "$(printf '%s\n' "${anon_full[@]}" | median)"
  printf '  CPU: patched update %.2f s, full update %.2f s (medians), openssl dgst -sha256 of the launcher %.2f s\n' \
    "$(printf '%s\n' "${cpu_patch[@]}" | median)" "$(printf '%s\n' "${cpu_full[@]}" | median)" "$hash_cpu"
}

# 1. The pre-launcher at two nearby commits.
main_exe=/work/main/build/release/src/app/lv-prelauncher
this_exe=$build/src/app/lv-prelauncher
if [ -x "$main_exe" ] && [ -x "$this_exe" ] && ! cmp -s "$main_exe" "$this_exe"; then
  bench_pair prelauncher "$main_exe" "$this_exe"
else
  echo "prelauncher: skipped (needs $this_exe and a different $main_exe)"
fi

# 2. libjvm.so of two openjdk-17 versions.
if [ -n "$jdk_debs" ]; then
  debs=("$jdk_debs"/openjdk-17-jre-headless_*.deb)
  if [ "${#debs[@]}" -eq 2 ]; then
    for j in 0 1; do
      rm -rf "$work/jdk$j"
      dpkg-deb -x "${debs[$j]}" "$work/jdk$j"
    done
    jvm0=$(find "$work/jdk0" -path '*server/libjvm.so' | head -n 1)
    jvm1=$(find "$work/jdk1" -path '*server/libjvm.so' | head -n 1)
    bench_pair libjvm "$jvm0" "$jvm1"
  else
    echo "libjvm: skipped (needs two .deb files in $jdk_debs)"
  fi
fi

# 3. The synthetic launcher.
if [ "$skip_synthetic" -eq 0 ]; then
  python3 - "$work/synth-old" "$work/synth-new" "$synthetic_mib" <<'PY'
import os, random, sys
old_path, new_path, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(1)
block = 4096
size = mib << 20
with open(old_path, "wb") as f:
    for _ in range(size >> 20):
        f.write(rng.randbytes(1 << 20))
blocks = size // block
changed = set(rng.sample(range(blocks), blocks // 100))
insert_at = (blocks // 3) * block
with open(old_path, "rb") as src, open(new_path, "wb") as dst:
    for i in range(blocks):
        data = src.read(block)
        if i * block == insert_at:
            dst.write(rng.randbytes(4 << 20))
        dst.write(rng.randbytes(block) if i in changed else data)
PY
  bench_pair synthetic "$work/synth-old" "$work/synth-new"
fi
