#!/usr/bin/env bash
# Release day behind a CDN, with many players at once.
#
# An nginx origin (build-server.sh) behind a caching edge (cdn-edge.sh:
# Traffic Server, the manifest kept --manifest-ttl seconds, every other file
# 10 minutes). Each simulated player is one run of the update code without a
# window (the update_once program of a release build) in an install directory
# of its own; some start with nothing installed, the others with release
# 1.0.0 installed.
#
#   1. lv-publish publishes 1.0.0; one player warms the edge up (its install
#      directory is also the copy every "1.0.0 installed" player starts from).
#   2. Swarm 1: --players players, started over --spread seconds. While they
#      run, lv-publish publishes 2.0.0 (--publish-after seconds in).
#   3. Once the edge's manifest time has passed since that publish, swarm 2:
#      as many fresh players again, the same mix, started over the same span.
#
# Reported: the failed updates of each swarm, with each distinct message and
# its count; whether every player ends with a launcher byte-identical to a
# published release; whether every player of swarm 2 is on 2.0.0; the body
# bytes the origin served against those the edge served (their access logs).
# Exits 0 only when no update failed and every check holds, 1 otherwise, 2
# when the rig itself could not run.
#
#   cdn-swarm.sh [--players N] [--old-percent P] [--pad-mib M] [--spread S]
#                [--publish-after S] [--manifest-ttl S] [--file-ttl S] [--build-dir DIR]
#                [--work DIR] [--players-dir DIR] [--fixed-path-only] [--keep]
#
#   --players N        players per swarm (default 200)
#   --old-percent P    share of them with 1.0.0 installed (default 50)
#   --pad-mib M        the published launchers are the sample launchers padded
#                      to M MiB (default 4), so downloads take long enough to
#                      overlap the publish
#   --spread S         a swarm's players start evenly over S seconds
#                      (default 8)
#   --publish-after S  2.0.0 is published S seconds into swarm 1 (default 2)
#   --manifest-ttl S   the edge's time for the manifest (default 3)
#   --file-ttl S       the edge's time for every other file (default 600, as
#                      CDNs are set up; a time as short as the manifest's
#                      shows what the run looks like without the stale
#                      launcher)
#   --build-dir DIR    the release build (default build/release); the targets
#                      used are built there when missing
#   --work DIR         where everything goes (default: a new temporary folder,
#                      removed at the end unless --keep)
#   --fixed-path-only  serve the tree without its digest-named launchers (as a
#                      server laid out before them, or uploaded by hand with
#                      only the fixed name): every player falls back to the
#                      fixed name, which shows the stale-launcher failures
#                      digest-named files prevent; the run then passes only
#                      if none shows
#   --players-dir DIR  the players' install folders (default: a new folder in
#                      /dev/shm, as each player would have a disk of its own;
#                      removed at the end unless --keep)
#
# Needs root (Traffic Server hands its files to its own user). Bounded: every
# player is killed after 120 s, and the run holds at most 2000 players a swarm.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)

players=200
old_percent=50
pad_mib=4
spread=8
publish_after=2
manifest_ttl=3
file_ttl=600
build_dir=$repo/build/release
work=""
players_dir=""
made_players_dir=0
keep=0
fixed_path_only=0
player_timeout=120

die() {
  echo "cdn-swarm.sh: $*" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --players) players=$2; shift 2 ;;
    --old-percent) old_percent=$2; shift 2 ;;
    --pad-mib) pad_mib=$2; shift 2 ;;
    --spread) spread=$2; shift 2 ;;
    --publish-after) publish_after=$2; shift 2 ;;
    --manifest-ttl) manifest_ttl=$2; shift 2 ;;
    --file-ttl) file_ttl=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --players-dir) players_dir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --fixed-path-only) fixed_path_only=1; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1" ;;
  esac
done
for v in players old_percent pad_mib spread publish_after manifest_ttl file_ttl; do
  [[ "${!v}" =~ ^[0-9]+$ ]] || die "--${v//_/-} takes a whole number"
done
[ "$players" -ge 1 ] && [ "$players" -le 2000 ] || die "--players is 1 to 2000"
[ "$old_percent" -le 100 ] || die "--old-percent is 0 to 100"
[ "$pad_mib" -ge 1 ] && [ "$pad_mib" -le 256 ] || die "--pad-mib is 1 to 256"
[ "$(id -u)" -eq 0 ] || die "needs root (Traffic Server drops to its own user)"

# --- the programs ---------------------------------------------------------
update_once=$build_dir/tools/update-once/update_once
lv_publish=$build_dir/tools/lv-publish/lv-publish
sample_v1=$build_dir/tools/sample-launcher/lv-sample-launcher-v1
sample_v2=$build_dir/tools/sample-launcher/lv-sample-launcher-v2
if [ ! -x "$update_once" ] || [ ! -x "$lv_publish" ] || [ ! -x "$sample_v1" ] || [ ! -x "$sample_v2" ]; then
  echo "Building update_once, lv-publish and the sample launchers in $build_dir" >&2
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    (cd "$repo" && nice -n 15 cmake --preset release ${LV_DEPS_DIR:+-DLV_DEPS_DIR=$LV_DEPS_DIR}) >&2 ||
      die "cannot configure $build_dir"
  fi
  nice -n 15 cmake --build "$build_dir" -j2 --target update_once lv-publish lv-sample-launcher-v1 \
    lv-sample-launcher-v2 >&2 || die "cannot build the programs"
fi

# --- the work folder and its clean-up -------------------------------------
made_work=0
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/lv-cdn-swarm.XXXXXX)
  # The edge runs as its own user, which must reach its folder inside.
  chmod 755 "$work"
  made_work=1
else
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
  rm -rf "${work:?}"/{site,origin,edge,players,launchers,warm,template,tls}
fi
# Every player is a machine of its own, with a disk of its own; 200 of them
# flushing their launchers to one shared disk would measure that disk. Their
# folders live in memory (or where --players-dir says).
if [ -z "$players_dir" ]; then
  players_dir=$(mktemp -d /dev/shm/lv-cdn-players.XXXXXX)
  made_players_dir=1
else
  mkdir -p "$players_dir"
  players_dir=$(cd "$players_dir" && pwd)
  rm -rf "${players_dir:?}"/swarm1 "${players_dir:?}"/swarm2
  made_players_dir=0
fi
ln -sfn "$players_dir" "$work/players"
player_pids=()
cleanup() {
  local pid
  # Players cut short (an interrupted run): their timeout and update_once
  # first, by parent, then the player's shell itself.
  for pid in "${player_pids[@]}"; do
    pkill -KILL -P "$(pgrep -P "$pid" | tr '\n' ',' | sed 's/,$//')" 2>/dev/null || true
    pkill -KILL -P "$pid" 2>/dev/null || true
    kill -KILL "$pid" 2>/dev/null || true
  done
  "$here/cdn-edge.sh" stop --dir "$work/edge" 2>/dev/null || true
  "$here/build-server.sh" stop --dir "$work/origin" 2>/dev/null || true
  if [ $keep -eq 0 ]; then
    [ "$made_players_dir" != 1 ] || rm -rf "$players_dir"
    [ $made_work -eq 0 ] || rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 2' INT TERM

# Bash's own clock, into $now: 400 players reading it must not mean 400
# more processes (a command substitution is one).
clock() {
  local t=${EPOCHREALTIME/[.,]/}
  now=$((t / 1000))
}
now_ms() {
  clock
  echo "$now"
}

# seconds_since FROM_MS TO_MS: the time between, as "S.mmm s".
seconds_since() {
  local d=$(($2 - $1))
  printf '%d.%03d s\n' $((d / 1000)) $((d % 1000))
}

# --- the two releases -----------------------------------------------------
# Random padding after the program: its loader ignores it, and each release's
# bytes (and digest) are its own.
mkdir -p "$work/launchers"
pad_launcher() {
  local from=$1 to=$2 size=$((pad_mib * 1024 * 1024))
  local have
  have=$(stat -c %s "$from")
  [ "$have" -lt "$size" ] || die "$from is already $have bytes, more than --pad-mib"
  cp "$from" "$to"
  head -c $((size - have)) /dev/urandom >>"$to"
}
pad_launcher "$sample_v1" "$work/launchers/v1"
pad_launcher "$sample_v2" "$work/launchers/v2"
digest_v1=$(sha256sum "$work/launchers/v1" | cut -d' ' -f1)
digest_v2=$(sha256sum "$work/launchers/v2" | cut -d' ' -f1)

publish() {
  local version=$1 file=$2
  "$lv_publish" --version "$version" --output "$work/site" "$file" >"$work/publish-$version.out" 2>&1 ||
    { cat "$work/publish-$version.out" >&2; die "lv-publish $version failed"; }
  if [ "$fixed_path_only" = 1 ]; then
    rm -rf "$work/site/launcher/linux/sha256"
  fi
}

# --- origin and edge ------------------------------------------------------
"$here/build-server.sh" tls "$work/tls" >/dev/null
ca=$work/tls/ca.pem
publish 1.0.0 "$work/launchers/v1"
origin_url=$("$here/build-server.sh" start --dir "$work/origin" --root "$work/site" --tls "$work/tls")
edge_url=$("$here/cdn-edge.sh" start --dir "$work/edge" --origin "$origin_url" --tls "$work/tls" \
  --manifest-ttl "$manifest_ttl" --file-ttl "$file_ttl")
echo "origin $origin_url, edge $edge_url (manifest cached ${manifest_ttl}s, other files ${file_ttl}s)"
echo "releases: 1.0.0 sha256 $digest_v1, 2.0.0 sha256 $digest_v2, $pad_mib MiB each"
[ "$fixed_path_only" = 0 ] || echo "served without digest-named launchers: the fixed name only"

# Warm-up: one player installs 1.0.0 through the edge, which then holds the
# manifest and the launcher, as it would after release day's first hour.
mkdir -p "$work/warm"
"$update_once" "$work/warm" "$edge_url" "$ca" >"$work/warm.out" 2>"$work/warm.err" ||
  { cat "$work/warm.err" >&2; die "the warm-up player could not install 1.0.0"; }
mkdir -p "$work/template"
cp -a "$work/warm/lv-launcher" "$work/warm/prelauncher_state.json" "$work/template/"
[ "$(sha256sum "$work/template/lv-launcher" | cut -d' ' -f1)" = "$digest_v1" ] ||
  die "the warm-up player's launcher is not 1.0.0"

# --- one swarm ---------------------------------------------------------
# The phases' bytes are told apart in the origin's log by a request through
# the edge to a path that exists nowhere (never cached, so it always reaches
# the origin, whose one worker writes its lines in order); mark_origin N
# makes it and prints the line number of its line.
mark_origin() {
  local n=$1 line=""
  curl -s -o /dev/null --max-time 10 --cacert "$ca" "$edge_url/.swarm-mark-$n" || true
  for _ in $(seq 50); do
    line=$(grep -n -F "/.swarm-mark-$n " "$work/origin/access.log" | cut -d: -f1 | head -n 1)
    [ -z "$line" ] || break
    sleep 0.1
  done
  [ -n "$line" ] || die "the origin never logged the mark request $n"
  echo "$line"
}

# The edge writes its log a second or so late, each thread's lines apart, so
# its phases go by the time each request came. Waits until the last mark's
# line is there, then a second more for the other threads' buffers.
wait_edge_log() {
  local n=$1
  for _ in $(seq 150); do
    grep -q -F ".swarm-mark-$n\"" "$work/edge/log/edge.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q -F ".swarm-mark-$n\"" "$work/edge/log/edge.log" 2>/dev/null ||
    die "the edge never logged the mark request $n"
  sleep 1.5
}

# Body bytes of the served tree's files (marks and probes left out): the
# origin's between two mark lines (its last field), the edge's for requests
# that came from FROM_MS up to TO_MS (its fourth field; the seventh is the
# time).
origin_bytes() {
  awk -v a="$1" -v b="$2" 'NR > a && NR < b && /launcher\// { s += $NF } END { printf "%d\n", s }' \
    "$work/origin/access.log"
}
edge_bytes() {
  awk -v a="$1" -v b="$2" '/launcher\// && $7 * 1000 >= a && $7 * 1000 < b { s += $4 } END { printf "%d\n", s }' \
    "$work/edge/log/edge.log"
}

# sleep_until MS: sleeps until the clock reads MS (milliseconds since the
# epoch); returns at once when that is past.
sleep_until() {
  local now left
  clock
  left=$(($1 - now))
  [ "$left" -gt 0 ] || return 0
  sleep "$(printf '%d.%03d' $((left / 1000)) $((left % 1000)))"
}

# run_player DIR OFFSET_MS: waits until the swarm's clock starts (the go
# lock), then until its own moment, runs one update, and records the exit
# status and the time it took next to the install directory.
run_player() {
  local dir=$1 t0 rc=0 go now
  flock -s "$work/go.lock" true
  read -r go <"$work/go.time"
  sleep_until $((go + $2))
  clock
  t0=$now
  timeout -s KILL "$player_timeout" "$update_once" "$dir" "$edge_url" "$ca" >"$dir.out" 2>"$dir.err" || rc=$?
  clock
  echo "$rc $((now - t0))" >"$dir.rc"
}

# prepare_swarm NAME: makes its players' folders, every so often one with
# 1.0.0 installed. Done before the swarm's clock starts, so the copies do not
# stretch the spread.
prepare_swarm() {
  local name=$1 i dir
  mkdir -p "$work/players/$name"
  for ((i = 0; i < players; i++)); do
    dir=$(printf '%s/players/%s/p%04d' "$work" "$name" "$i")
    mkdir -p "$dir"
    # Spread evenly through the swarm, so both kinds meet every phase.
    if (((i * old_percent) / 100 != ((i + 1) * old_percent) / 100)); then
      cp -a "$work/template/." "$dir/"
      echo old >"$dir.kind"
    else
      echo new >"$dir.kind"
    fi
  done
}

# start_swarm NAME: starts its players, all waiting on the go lock, then
# starts the swarm's clock and prints it (milliseconds since the epoch). Each
# player starts at its own moment of the spread after that; with every
# process already there, starting them cannot stretch the spread.
start_swarm() {
  local name=$1 i dir lock_fd t0
  exec {lock_fd}>"$work/go.lock"
  flock -x "$lock_fd"
  player_pids=()
  for ((i = 0; i < players; i++)); do
    printf -v dir '%s/players/%s/p%04d' "$work" "$name" "$i"
    run_player "$dir" $((players > 1 ? i * spread * 1000 / (players - 1) : 0)) {lock_fd}>&- &
    player_pids+=($!)
  done
  t0=$(($(now_ms) + 200))
  echo "$t0" >"$work/go.time"
  flock -u "$lock_fd"
  exec {lock_fd}>&-
  swarm_t0=$t0
}

wait_swarm() {
  local pid
  for pid in "${player_pids[@]}"; do
    wait "$pid" || true
  done
  player_pids=()
}

failures_total=0
checks_failed=0

# report_swarm NAME MUST_BE_NEW: the swarm's outcome, player by player.
report_swarm() {
  local name=$1 must_be_new=$2 dir rc ms kind digest
  local failed=0 ok=0 on_v1=0 on_v2=0 none=0 foreign=0 not_new=0 failed_old=0 failed_new=0
  local times=()
  : >"$work/$name.messages"
  for dir in "$work/players/$name"/p*; do
    [ -d "$dir" ] || continue
    read -r rc ms <"$dir.rc" || { rc=timeout; ms=0; }
    kind=$(cat "$dir.kind")
    times+=("$ms")
    if [ "$rc" = 0 ]; then
      ok=$((ok + 1))
    else
      failed=$((failed + 1))
      if [ "$kind" = old ]; then failed_old=$((failed_old + 1)); else failed_new=$((failed_new + 1)); fi
      if [ -s "$dir.err" ]; then
        head -n 1 "$dir.err" >>"$work/$name.messages"
      else
        echo "(exit status $rc, no message)" >>"$work/$name.messages"
      fi
    fi
    if [ -f "$dir/lv-launcher" ]; then
      digest=$(sha256sum "$dir/lv-launcher" | cut -d' ' -f1)
      case "$digest" in
        "$digest_v1") on_v1=$((on_v1 + 1)) ;;
        "$digest_v2") on_v2=$((on_v2 + 1)) ;;
        *) foreign=$((foreign + 1)) ;;
      esac
    else
      digest=none
      none=$((none + 1))
    fi
    if [ "$must_be_new" = 1 ] && [ "$digest" != "$digest_v2" ]; then
      not_new=$((not_new + 1))
    fi
  done
  local sorted median max
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  median=$(echo "$sorted" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  max=$(echo "$sorted" | tail -n 1)
  echo "$name: $players players, $ok updated and started, $failed failed ($failed_new new players, $failed_old with 1.0.0 installed)"
  echo "  time per player: median ${median} ms, max ${max} ms"
  if [ "$failed" -gt 0 ]; then
    echo "  failure messages (count, message):"
    sort "$work/$name.messages" | uniq -c | sort -rn | sed 's/^ */    /'
  fi
  echo "  launchers: $on_v1 on 1.0.0, $on_v2 on 2.0.0, $none without a launcher, $foreign matching no release"
  failures_total=$((failures_total + failed))
  if [ "$none" -gt 0 ] || [ "$foreign" -gt 0 ]; then
    echo "  CHECK FAILED: not every player ends with a launcher byte-identical to a published release"
    checks_failed=$((checks_failed + 1))
  fi
  if [ "$must_be_new" = 1 ]; then
    if [ "$not_new" -gt 0 ]; then
      echo "  CHECK FAILED: $not_new players are not on the new release 2.0.0"
      checks_failed=$((checks_failed + 1))
    else
      echo "  every player is on the new release 2.0.0"
    fi
  fi
}

echo "swarm size $players ($old_percent% with 1.0.0 installed), started over ${spread}s"
o0=$(mark_origin 0)

prepare_swarm swarm1
prepare_swarm swarm2
start_swarm swarm1
t_swarm1=$swarm_t0
sleep_until $((t_swarm1 + publish_after * 1000))
t_publish_start=$(now_ms)
publish 2.0.0 "$work/launchers/v2"
t_publish=$(now_ms)
echo "published 2.0.0 from $(seconds_since "$t_swarm1" "$t_publish_start") to $(seconds_since "$t_swarm1" "$t_publish") into swarm 1"
wait_swarm
t_swarm1_end=$(now_ms)
o1=$(mark_origin 1)

# Swarm 2 starts only once the edge can no longer hold the 1.0.0 manifest.
sleep_until $((t_publish + (manifest_ttl + 1) * 1000))
start_swarm swarm2
t_swarm2=$swarm_t0
wait_swarm
t_swarm2_end=$(now_ms)
o2=$(mark_origin 2)
wait_edge_log 2

echo
report_swarm swarm1 0
echo "  from the first start to the last end: $(seconds_since "$t_swarm1" "$t_swarm1_end")"
report_swarm swarm2 1
echo "  from the first start to the last end: $(seconds_since "$t_swarm2" "$t_swarm2_end")"

echo
echo "bytes served (bodies, from the access logs):"
printf '  %-9s %14s %14s\n' phase origin edge
printf '  %-9s %14s %14s\n' warm-up "$(origin_bytes 0 "$o0")" "$(edge_bytes 0 "$t_swarm1")"
printf '  %-9s %14s %14s\n' swarm1 "$(origin_bytes "$o0" "$o1")" "$(edge_bytes "$t_swarm1" "$t_swarm2")"
printf '  %-9s %14s %14s\n' swarm2 "$(origin_bytes "$o1" "$o2")" "$(edge_bytes "$t_swarm2" "$(now_ms)")"
printf '  %-9s %14s %14s\n' total "$(origin_bytes 0 "$o2")" "$(edge_bytes 0 "$(now_ms)")"
echo "edge cache results (requests for the served files):"
awk '/launcher\// { c[$5]++ } END { for (k in c) printf "  %s %d\n", k, c[k] }' "$work/edge/log/edge.log" | sort
[ $keep -eq 0 ] || echo "work folder kept: $work (players in $players_dir)"

echo
if [ "$failures_total" -eq 0 ] && [ "$checks_failed" -eq 0 ]; then
  echo "PASS: no failed update, every launcher is a published release, swarm 2 all on 2.0.0"
  exit 0
fi
echo "FAIL: $failures_total failed updates, $checks_failed checks failed"
exit 1
