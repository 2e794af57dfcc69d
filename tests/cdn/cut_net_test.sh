#!/usr/bin/env bash
# The connection-cut rig (scripts/cut-net.sh) cuts where it is told to, lets
# a resumed download finish, and leaves nothing behind.
#
#   cut_net_test.sh SCRIPTS_DIR WORK_DIR
#
# Exit 0 when every check holds, 1 when one fails, 77 (skipped) without root
# or without nginx, iptables or curl.
set -euo pipefail

scripts=$(cd "$1" && pwd)
work=$2
rig=$scripts/cut-net.sh

. "${BASH_SOURCE[0]%/*}/rig_test_lib.sh"
require_root_and_tools nginx iptables curl ip

rm -rf "$work"
mkdir -p "$work/root"
dir=$work/rig
trap '"$rig" stop --dir "$dir" >/dev/null 2>&1 || true' EXIT

mib=$((1024 * 1024))
size=$((96 * mib))
head -c "$size" /dev/urandom >"$work/root/launcher"

url=$("$rig" start --dir "$dir" --root "$work/root" --cut-mib 16,24,40)
ca=$(cat "$dir/ca")
ns_names=$(cat "$dir/netns")

# fetch [CURL_ARGS...]: one download in the client namespace; prints curl's
# exit status and the body bytes it received.
fetch() {
  local rc=0 got
  got=$("$rig" exec --dir "$dir" -- curl -s --max-time 60 --cacert "$ca" -w '%{size_download}' "$@") || rc=$?
  echo "$rc ${got:-0}"
}

# Each new connection takes the next size. The reset comes on the client's
# first packet after the server has sent N bytes (headers and TLS framing
# included), so the body stops near N: past it by what was in flight then,
# or short of it by what still sat in the client's receive buffer, unread
# by a busy curl, when the reset dropped it. Accepted within 1 MiB of N.
for cut_mib in 16 24 40; do
  read -r rc got < <(fetch -o "$work/part" "$url/launcher")
  n=$((cut_mib * mib))
  echo "cut at $cut_mib MiB: curl status $rc, $got body bytes ($((got - n)) past the cut)"
  [ "$rc" = 56 ] || fail "cut at $cut_mib MiB: curl ended with status $rc, not 56 (connection reset)"
  if [ "$got" -lt $((n - mib)) ] || [ "$got" -gt $((n + mib)) ]; then
    fail "cut at $cut_mib MiB: the connection carried $got body bytes"
  fi
  cmp -s -n "$got" "$work/part" "$work/root/launcher" || fail "cut at $cut_mib MiB: the bytes received differ"
done

# A download resumed with ranges after every cut finishes, byte-identical,
# in as many connections as the cuts allow, and fetches little more than
# the file (each cut's in-flight bytes are discarded by curl with the
# connection, none is fetched twice).
"$rig" cut --dir "$dir" --cut-mib 16,24,32,40,48
rm -f "$work/resumed"
tries=0
while :; do
  tries=$((tries + 1))
  read -r rc _ < <(fetch -C - -o "$work/resumed" "$url/launcher")
  [ "$rc" = 0 ] && break
  [ "$rc" = 56 ] || { fail "resume: curl ended with status $rc"; break; }
  [ "$tries" -lt 10 ] || { fail "resume: not done after 10 connections"; break; }
done
cmp -s "$work/resumed" "$work/root/launcher" || fail "resume: the file differs from the served one"
# 16+24+32 MiB = 72 MiB after three cuts, the fourth connection (40) ends it.
[ "$tries" -eq 4 ] || fail "resume: $tries connections, expected 4 (cuts at 16, 24 and 32 MiB)"
echo "resumed download: $tries connections"
ranges=$(grep -c '" 206 ' "$dir/access.log" || true)
[ "$ranges" -eq 3 ] || fail "resume: $ranges partial answers (206) in the server's log, expected 3"

# The counters see what went over the link: at least the bytes curl kept so
# far, and a reset for each of the resumed download's three cuts (the reset
# count restarts with every change of the cut).
"$rig" stats --dir "$dir" | tee "$work/stats"
received=$(awk '$1 == "received" { print $2 }' "$work/stats")
resets=$(awk '$1 == "resets" { print $2 }' "$work/stats")
[ "$received" -ge $((size + 80 * mib)) ] || fail "stats: only $received bytes received"
[ "$resets" -ge 3 ] || fail "stats: $resets resets for 3 cut connections"

# With the cut off, one connection carries the whole file.
"$rig" cut --dir "$dir" --off
read -r rc got < <(fetch -o "$work/whole" "$url/launcher")
[ "$rc" = 0 ] && [ "$got" -eq "$size" ] || fail "no cut: curl status $rc, $got of $size bytes"
cmp -s "$work/whole" "$work/root/launcher" || fail "no cut: the file differs"

# Stopping removes the namespaces (and with them the link and the rules) and
# the server.
nginx_pid=$(cat "$dir/nginx.pid")
"$rig" stop --dir "$dir"
eval "$ns_names"
for ns in "$ns_server" "$ns_client"; do
  ! ip netns list | awk '{ print $1 }' | grep -qx "$ns" || fail "stop: namespace $ns is still there"
done
! kill -0 "$nginx_pid" 2>/dev/null || fail "stop: nginx $nginx_pid still runs"
"$rig" stop --dir "$dir" || fail "stop: a second stop fails"

[ $failed -eq 0 ] && echo "PASS"
exit $failed
