#!/usr/bin/env bash
# Resumed launcher downloads over a line that drops, cut by the kernel
# (scripts/cut-net.sh: iptables resets each connection after a chosen number
# of bytes, in network namespaces of the test's own). The bytes fetched are
# the download code's own count (update_once --report), not the rig's.
#
#   1. A 256 MiB launcher whose connections are cut every 16-48 MiB installs
#      in one attempt, having fetched at most 1.05 times its size.
#   2. A kill -9 mid-download, then a new start: the partial file is taken
#      over and only the rest is fetched.
#   3. The file re-written on the server between attempts (same bytes, a new
#      ETag): the next start fetches it whole, and it verifies.
#
#   resume_cut_test.sh SCRIPTS_DIR UPDATE_PROBE LV_PUBLISH SAMPLE_LAUNCHER WORK_DIR
#
# Exit 0 when every check holds, 1 when one fails, 77 (skipped) without root
# or without nginx, iptables or ip. Bounded: each run of the probe is killed
# after 120 s.
set -euo pipefail

scripts=$(cd "$1" && pwd)
probe=$2
publish=$3
sample=$4
work=$5
rig=$scripts/cut-net.sh

. "${BASH_SOURCE[0]%/*}/rig_test_lib.sh"
require_root_and_tools nginx iptables ip

rm -rf "$work"
mkdir -p "$work"
dir=$work/rig
probe_pid=""
cleanup() {
  [ -z "$probe_pid" ] || kill -KILL "$probe_pid" 2>/dev/null || true
  "$rig" stop --dir "$dir" >/dev/null 2>&1 || true
}
trap cleanup EXIT

# The launcher: the sample launcher (so it starts and ends at once) padded
# with random bytes to 256 MiB.
mib=$((1024 * 1024))
size=$((256 * mib))
cp "$sample" "$work/launcher"
head -c $((size - $(stat -c %s "$sample"))) /dev/urandom >>"$work/launcher"
"$publish" --version 1.0.0 --output "$work/site" "$work/launcher" >/dev/null
digest=$(sha256sum "$work/launcher" | cut -d' ' -f1)

# Slowed to 200 MB/s a connection, so a kill can land mid-download.
url=$("$rig" start --dir "$dir" --root "$work/site" --cut-mib 16,24,32,40,48 --limit-rate 200m)
ca=$(cat "$dir/ca")

# run_probe NAME: one update in the client namespace into install folder
# NAME; sets rc and the counts (fetched requests resumes taken_over).
run_probe() {
  local out
  rc=0
  out=$("$rig" exec --dir "$dir" -- timeout -s KILL 120 "$probe" --report "$work/$1" "$url" "$ca" 2>"$work/$1.err") ||
    rc=$?
  read -r _ fetched _ requests _ resumes _ taken_over <<<"${out:-fetched 0 requests 0 resumes 0 taken_over 0}"
  echo "$1: status $rc, fetched $fetched bytes in $requests requests ($resumes resumes), $taken_over taken over"
  [ ! -s "$work/$1.err" ] || sed 's/^/  /' "$work/$1.err"
}

installed_ok() {
  [ "$(sha256sum "$work/$1/lv-launcher" 2>/dev/null | cut -d' ' -f1)" = "$digest" ]
}

# start_and_kill NAME MIB: starts an update into NAME and kills it (-9) once
# its partial file holds MIB MiB.
start_and_kill() {
  local name=$1 want=$(($2 * mib)) have=0
  mkdir -p "$work/$name"
  "$rig" exec --dir "$dir" -- bash -c 'echo $$ >"$1"; exec "$2" "$3" "$4" "$5" >/dev/null 2>&1' _ \
    "$work/$name.pid" "$probe" "$work/$name" "$url" "$ca" &
  local runner=$!
  for _ in $(seq 600); do
    have=$(stat -c %s "$work/$name/lv-launcher.tmp" 2>/dev/null || echo 0)
    [ "$have" -lt "$want" ] || break
    sleep 0.05
  done
  probe_pid=$(cat "$work/$name.pid")
  kill -KILL "$probe_pid" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
  probe_pid=""
  held=$(stat -c %s "$work/$name/lv-launcher.tmp" 2>/dev/null || echo 0)
  echo "$name: killed with $held bytes in lv-launcher.tmp"
  [ "$held" -ge "$want" ] || fail "$name: the download never reached $2 MiB before the kill"
  [ -s "$work/$name/lv-launcher.tmp.resume" ] || fail "$name: no resume record beside the partial file"
  [ ! -e "$work/$name/lv-launcher" ] || fail "$name: a launcher is installed after the kill"
}

# 1. Cut every 16-48 MiB: one attempt, at most 5% more than the size.
mkdir -p "$work/cut"
run_probe cut
[ "$rc" = 0 ] || fail "cut: the update did not end in the launcher's start"
installed_ok cut || fail "cut: the installed launcher is not the published one"
[ "$resumes" -ge 4 ] || fail "cut: only $resumes resumes; the rig did not cut as asked"
[ "$fetched" -le $((size + size / 20)) ] || fail "cut: fetched $fetched bytes, more than 1.05 x $size"
[ ! -e "$work/cut/lv-launcher.tmp.resume" ] || fail "cut: the resume record is left behind"

# 2. and 3. run without cuts: what is measured is the kill and the restart.
"$rig" cut --dir "$dir" --off >/dev/null

start_and_kill killed 64
run_probe killed
[ "$rc" = 0 ] || fail "killed: the update did not end in the launcher's start"
installed_ok killed || fail "killed: the installed launcher is not the published one"
[ "$taken_over" = "$held" ] || fail "killed: took over $taken_over bytes, not the $held left"
[ "$fetched" = $((size - held)) ] || fail "killed: fetched $fetched bytes, not the $((size - held)) missing"

start_and_kill changed 64
# The same bytes written anew: a new modification time, so a new ETag.
for f in "$work/site/launcher/linux/lv-launcher" "$work/site/launcher/linux/sha256/$digest"; do
  cp -p "$f" "$f.new" && touch -d '+1 minute' "$f.new" && mv -f "$f.new" "$f"
done
run_probe changed
[ "$rc" = 0 ] || fail "changed: the update did not end in the launcher's start"
installed_ok changed || fail "changed: the installed launcher is not the published one"
[ "$fetched" = "$size" ] || fail "changed: fetched $fetched bytes, not the whole $size"

if [ "$failed" -eq 0 ]; then
  echo "PASS"
fi
exit "$failed"
