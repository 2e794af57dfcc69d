#!/usr/bin/env bash
# The CDN edge (scripts/cdn-edge.sh) caches as a CDN does: the manifest and
# its signature a short time, every other file long, a missing file not at
# all; it answers over HTTPS with the test CA's certificate, logs what it
# served, and its stop leaves no process behind.
#
#   cdn_edge_test.sh SCRIPTS_DIR WORK_DIR
#
# Exit 0 when every check holds, 1 when one fails, 77 (skipped) without root
# or without traffic_server, nginx or curl.
set -euo pipefail

scripts=$(cd "$1" && pwd)
work=$2

. "${BASH_SOURCE[0]%/*}/rig_test_lib.sh"
require_root_and_tools traffic_server nginx curl

rm -rf "$work"
site=$work/site/launcher/linux
mkdir -p "$site"
trap '"$scripts/cdn-edge.sh" stop --dir "$work/edge" >/dev/null 2>&1 || true
      "$scripts/build-server.sh" stop --dir "$work/origin" >/dev/null 2>&1 || true' EXIT

# publish TAG AGE: new bytes at the origin for every served name, last
# modified AGE seconds ago. The edge revalidates a stale copy, and nginx's
# validators are the modification time in whole seconds and the size: the
# releases here are the same size, and on a quick machine both publishes fall
# in one second, when the origin would rightly answer "not modified". Real
# releases lie further apart, and so do these.
publish() {
  local stamp=$(($(date +%s) - $2)) name
  echo "manifest $1" >"$site/manifest.json"
  echo "signature $1" >"$site/manifest.json.minisig"
  echo "launcher $1" >"$site/lv-launcher"
  for name in manifest.json manifest.json.minisig lv-launcher; do
    touch -d "@$stamp" "$site/$name"
  done
}

publish one 120
"$scripts/build-server.sh" tls "$work/tls" >/dev/null
origin=$("$scripts/build-server.sh" start --dir "$work/origin" --root "$work/site" --tls "$work/tls")
edge=$("$scripts/cdn-edge.sh" start --dir "$work/edge" --origin "$origin" --tls "$work/tls" --manifest-ttl 5)
edge_pid=$(cat "$work/edge/edge.pid")

# get NAME: the body the edge serves for launcher/linux/NAME (with the test
# CA only, so a wrong certificate fails), or "status N".
get() {
  local body code
  body=$(curl -s --http1.1 --max-time 10 --cacert "$work/tls/ca.pem" -w '\n%{http_code}' "$edge/launcher/linux/$1") ||
    { echo "curl failed"; return; }
  code=${body##*$'\n'}
  if [ "$code" = 200 ]; then echo "${body%$'\n'*}"; else echo "status $code"; fi
}

# expect WHEN NAME BODY
expect() {
  local got
  got=$(get "$2")
  [ "$got" = "$3" ] || fail "$1: $2 is \"$got\", expected \"$3\""
}

# Table: each served name, the word its body starts with, and which release
# it serves once the manifest's time has passed after the origin changed:
# the manifest and its signature are fetched again, the launcher is held for
# its 10 minutes.
table=(
  "manifest.json manifest two"
  "manifest.json.minisig signature two"
  "lv-launcher launcher one"
)
for row in "${table[@]}"; do
  read -r name word _ <<<"$row"
  expect "first request" "$name" "$word one"
done
# The edge keeps time in whole seconds, so 5 s is at least 4: time enough for
# the checks below on a loaded machine.
publish two 60
for row in "${table[@]}"; do
  read -r name word _ <<<"$row"
  expect "within the manifest's time" "$name" "$word one"
done
sleep 6
for row in "${table[@]}"; do
  read -r name word after <<<"$row"
  expect "after the manifest's time" "$name" "$word $after"
done

# A file the origin does not have is not remembered: once it appears, the
# edge serves it at once (a new release's file must not be held back by an
# earlier 404).
expect "before it exists" "new-file" "status 404"
echo "new" >"$site/new-file"
expect "once it exists" "new-file" "new"

# The edge's log has every request, with the bytes it served; the origin
# served the launcher once, however often the edge did.
"$scripts/cdn-edge.sh" stop --dir "$work/edge"
! kill -0 "$edge_pid" 2>/dev/null || fail "stop: traffic_server $edge_pid still runs"
[ -z "$(ps -o pid= -s "$edge_pid" 2>/dev/null)" ] || fail "stop: a process of the edge's session still runs"
launcher_hits=$(grep -c '"GET launcher/linux/lv-launcher" 200 ' "$work/edge/log/edge.log" || true)
[ "$launcher_hits" -eq 3 ] || fail "edge log: $launcher_hits launcher requests, expected 3"
edge_bytes=$("$scripts/cdn-edge.sh" log-bytes --dir "$work/edge")
[ "$edge_bytes" -gt 0 ] || fail "edge log: no bytes counted"
origin_launcher=$(grep -c '"GET /launcher/linux/lv-launcher ' "$work/origin/access.log" || true)
[ "$origin_launcher" -eq 1 ] || fail "origin log: $origin_launcher launcher requests, expected 1"
"$scripts/cdn-edge.sh" stop --dir "$work/edge" || fail "stop: a second stop fails"

[ $failed -eq 0 ] && echo "PASS"
exit $failed
