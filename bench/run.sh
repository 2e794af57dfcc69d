#!/usr/bin/env bash
# The benchmarks in one command. Every figure is printed beside a reference
# measured in the same run on the same machine. Ours and the reference run
# alternately in pairs (at least 5; the one to go first alternates too), so a
# burst of load on a shared machine hits both sides of a pair; each side's
# minimum, median and maximum are printed, and the median of the per-pair
# ratios (not the ratio of the medians). CPU time is that of every thread of
# the process and of the children it waited for (wait4's rusage): the
# renderer's threads under software GL count, and so do curl and openssl.
#   - update of a 1 GiB launcher from the local nginx over TLS, start of the
#     process to the launcher started (window included), against `curl -o` of
#     the same URL followed by `openssl dgst -sha256` of the file, and
#     against the same with the file flushed to the disk in between (the
#     pre-launcher flushes a launcher before installing it; curl does not);
#     every run starts on a settled disk (sync);
#   - file_sha256_hex against `openssl dgst -sha256` on 1 GiB;
#   - peak resident memory of the pre-launcher during the 64 MiB and the 1 GiB
#     update, side by side, against a bare GLFW window's (what GL itself takes
#     to open a window) and against a window that draws one textured, blended
#     triangle for three frames (what any program that draws pays the GL
#     driver: under software GL its shader compiler's memory); the difference
#     to the latter is the program's own share;
#   - start to first frame against a bare GLFW window that only clears;
#   - the no-update path with a 256 MiB launcher, start to launcher started,
#     against curl of the manifest + openssl dgst of the launcher + the bare
#     window's first frame;
#   - a start with nothing new, a 1 GiB and a 1 MiB launcher current (its
#     digest on record), start to launcher started, against curl of the
#     manifest followed by running the launcher; and how many windows those
#     starts mapped (xev watching MapNotify on the root window);
#   - start to first frame when an update is due (the window goes up with
#     the download), against the bare window's first frame;
#   - CPU time of the window's (main) thread during the 1 GiB update;
#   - the wrap of a 1 MB failure message (one long word, and mixed text)
#     against the message face measuring the same bytes once, and a frame's
#     look at the wrapped message against copying it;
#   - (as root) the 1 GiB update over a line whose connection is cut 10 times
#     (scripts/cut-net.sh; the download resumes each time) against the same
#     update over the same line uncut: the update code without a window
#     (update_once), start to launcher started.
#
#   bench/run.sh            builds build/bench (the program with this run's
#                           server compiled in) and runs everything
#   bench/run.sh --big-mib N  the same with an update of N MiB instead of 1 GiB
#   bench/run.sh --smoke    the same with tiny sizes and one pair; with
#                           --build-dir DIR --prelauncher EXE --port PORT
#                           --tls DIR it uses an existing build instead (the
#                           test command does this)
#   bench/run.sh --record-baseline  the same, writing each figure's pair
#                           median to bench/baseline.txt; without it, every
#                           run prints each figure's change against that file
#                           (when there is one; --baseline FILE for another)
# With no display everything runs under Xvfb (scripts/with-display.sh).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

smoke=no
big_mib=""
build_dir=""
prelauncher=""
port=""
tls=""
work=""
record_baseline=""
baseline=$repo/bench/baseline.txt
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=yes; shift ;;
    --big-mib) big_mib=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --prelauncher) prelauncher=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --tls) tls=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --record-baseline) record_baseline=yes; shift ;;
    --baseline) baseline=$2; shift 2 ;;
    *) echo "bench/run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

die() {
  echo "bench/run.sh: $*" >&2
  exit 1
}

if [ -z "${DISPLAY:-}" ]; then
  args=()
  [ "$smoke" = yes ] && args+=(--smoke)
  [ -n "$big_mib" ] && args+=(--big-mib "$big_mib")
  [ -n "$build_dir" ] && args+=(--build-dir "$build_dir")
  [ -n "$prelauncher" ] && args+=(--prelauncher "$prelauncher")
  [ -n "$port" ] && args+=(--port "$port")
  [ -n "$tls" ] && args+=(--tls "$tls")
  [ -n "$work" ] && args+=(--work "$work")
  [ -n "$record_baseline" ] && args+=(--record-baseline)
  args+=(--baseline "$baseline")
  exec scripts/with-display.sh "$repo/bench/run.sh" "${args[@]}"
fi

if [ "$smoke" = yes ]; then
  big=$((1 << 20)) small=$((256 << 10)) current=$((2 << 20)) reps=1
else
  big=$((1 << 30)) small=$((64 << 20)) current=$((256 << 20)) reps=5
fi
[ -z "$big_mib" ] || big=$((big_mib << 20))

# ---- the build ---------------------------------------------------------------
if [ -z "$prelauncher" ]; then
  scripts/install-deps.sh
  bench_root=$repo/build/bench
  mkdir -p "$bench_root"
  tls=$bench_root/tls
  scripts/build-server.sh tls "$tls" >/dev/null
  # The origin is compiled in: keep the port of the last run while it is free.
  if [ -s "$bench_root/port" ]; then
    port=$(cat "$bench_root/port")
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then port=""; fi
  fi
  [ -n "$port" ] || port=$(scripts/build-server.sh free-port)
  echo "$port" >"$bench_root/port"
  build_dir=$bench_root/build
  echo "building $build_dir for https://127.0.0.1:$port ..."
  # The program as shipped (LV_DIST: libcurl, OpenSSL and libstdc++ linked
  # in): built against the system's shared libcurl it would load some thirty
  # libraries the player's copy does not, and its memory and start-up would
  # be theirs as much as its own.
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLV_DIST=ON -DLV_BUILD_TESTS=OFF "${launcher[@]}" \
    -DBUILD_SERVER_URL="https://127.0.0.1:$port" -DBUILD_SERVER_CA_FILE="$tls/ca.pem" >"$bench_root/configure.log"
  cmake --build "$build_dir" -j "$(nproc)" --target lv-prelauncher lv-publish lv-sample-launcher-v1 \
    lv-sample-launcher-v2 bench_run first_frame_probe file_digest_bench bare_glfw_window text_wrap_bench page_cache_bench \
    update_once \
    >"$bench_root/build.log" ||
    { tail -n 30 "$bench_root/build.log" >&2; die "build failed"; }
  prelauncher=$build_dir/src/app/lv-prelauncher
  [ -n "$work" ] || work=$bench_root/work
else
  if [ -z "$build_dir" ] || [ -z "$port" ] || [ -z "$tls" ]; then
    die "--prelauncher needs --build-dir, --port and --tls"
  fi
  [ -n "$work" ] || work=$build_dir/bench-work
fi

publish=$build_dir/tools/lv-publish/lv-publish
sample_v1=$build_dir/tools/sample-launcher/lv-sample-launcher-v1
sample_v2=$build_dir/tools/sample-launcher/lv-sample-launcher-v2
bench_run=$build_dir/bench/bench_run
probe=$build_dir/bench/libfirst_frame_probe.so
digest_bench=$build_dir/bench/file_digest_bench
wrap_bench=$build_dir/bench/text_wrap_bench
cache_bench=$build_dir/bench/page_cache_bench
bare=$build_dir/bench/bare_glfw_window
update_once=$build_dir/tools/update-once/update_once
for f in "$prelauncher" "$publish" "$sample_v1" "$sample_v2" "$bench_run" "$probe" "$digest_bench" "$bare" \
  "$wrap_bench" "$cache_bench"; do
  [ -e "$f" ] || die "missing $f (build it first)"
done

rm -rf "$work"
mkdir -p "$work/site" "$work/server" "$work/files"
url=https://127.0.0.1:$port
data=$work/data
report=$work/launcher-report.txt
# Stops the server and drops the large files; the results stay.
finish() {
  scripts/cut-net.sh stop --dir "$work/cut-rig" >/dev/null 2>&1 || true
  scripts/build-server.sh stop --dir "$work/server"
  rm -rf "$work/files" "$work/site" "$work/data" "$work/curl.bin"
}
trap finish EXIT

# A launcher of SIZE bytes: the sample launcher followed by pseudo-random
# bytes (it still runs; random data keeps every layer honest).
make_launcher() {
  local size=$1 out=$2
  cp "$sample_v2" "$out"
  chmod 755 "$out"
  local have
  have=$(stat -c %s "$out")
  # A sanitizer build's sample launcher may already be larger than a smoke
  # size: then it is used as it is (and head must never get a negative count).
  if [ "$have" -ge "$size" ]; then
    return 0
  fi
  # openssl ends on a broken pipe once head has enough: not a failure.
  { openssl enc -aes-128-ctr -pass pass:lv-bench -nosalt -pbkdf2 </dev/zero 2>/dev/null || true; } |
    head -c "$((size - have))" >>"$out"
  [ "$(stat -c %s "$out")" -eq "$size" ] || die "could not make a launcher of $size bytes"
}

# Publishes FILE as VERSION into the served tree.
publish_file() { "$publish" --version "$2" --output "$work/site" "$1" >/dev/null; }

# The install folder with the small v1 launcher recorded as VERSION.
install_v1() {
  rm -rf "$data"
  mkdir -p "$data/lumenvale"
  cp "$sample_v1" "$data/lumenvale/lv-launcher"
  chmod 755 "$data/lumenvale/lv-launcher"
  printf '{\n  "version": "%s"\n}' "$1" >"$data/lumenvale/prelauncher_state.json"
}

# value KEY FILE: a value from bench_run's output ("KEY VALUE" lines).
value() {
  local k v _
  while read -r k v _; do
    if [ "$k" = "$1" ]; then
      echo "$v"
      return 0
    fi
  done <"$2"
}

# Runs the pre-launcher once through bench_run; output in FILE.
run_prelauncher() {
  local out=$1
  shift
  XDG_DATA_HOME=$data LV_SAMPLE_LAUNCHER_REPORT=$report "$@" "$bench_run" --report "$report" -- "$prelauncher" >"$out"
  [ "$(value exit_status "$out")" = 0 ] || die "the pre-launcher ended with $(value exit_status "$out")"
}

first_frame() {
  local out=$1 exe=$2
  # A sanitizer build wants its runtime first among the loaded libraries;
  # the probe comes first here and does nothing it would need to see.
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
    LD_PRELOAD=$probe LV_BENCH_FIRST_FRAME_FILE=$work/frame.txt LV_BENCH_EXIT_AFTER_FIRST_FRAME=1 \
    XDG_DATA_HOME=$data "$bench_run" --first-frame "$work/frame.txt" -- "$exe" >"$out"
  [ "$(value first_frame_s "$out")" != none ] || die "$exe drew no frame"
}

echo "making launchers of $big, $small and $current bytes ..."
make_launcher "$big" "$work/files/big"
make_launcher "$small" "$work/files/small"
make_launcher "$current" "$work/files/current"

results=$work/results
mkdir -p "$results"

# ---- 4. first frame ---------------------------------------------------------
# Measured before the server starts: with a server and a small launcher the
# pre-launcher may hand over before its first frame is on screen. Here the
# worker fails at once (connection refused) and the window stays.
echo "first frame: pre-launcher vs bare GLFW window ($((reps * 2)) pairs) ..."
rm -rf "$data"
for r in $(seq $((reps * 2))); do
  if [ $((r % 2)) = 1 ]; then
    first_frame "$results/frame-ours-$r" "$prelauncher"
    first_frame "$results/frame-bare-$r" "$bare"
  else
    first_frame "$results/frame-bare-$r" "$bare"
    first_frame "$results/frame-ours-$r" "$prelauncher"
  fi
done

scripts/build-server.sh start --dir "$work/server" --root "$work/site" --tls "$tls" --port "$port" >/dev/null
curl_opts=(-sS --fail --cacert "$tls/ca.pem")

# The driver's share of the memory: a window that draws, to its third frame.
echo "peak memory: a window drawing one textured triangle ($reps runs) ..."
for r in $(seq "$reps"); do
  "$bench_run" -- "$bare" --textured --frames 3 >"$results/textured-$r"
  [ "$(value exit_status "$results/textured-$r")" = 0 ] || die "the textured-triangle window failed"
done

# ---- 1. update of the big launcher, and 3. peak memory, 6. window thread ----
echo "update of $big bytes: pre-launcher vs curl -o + openssl dgst, and with sync between ($reps rounds) ..."
publish_file "$work/files/big" big-1
# Every run starts on a settled disk: the launchers just made and published
# (1.3 GiB) would otherwise still be on their way to the disk during the
# first pairs, and a run would pay for what the one before left behind (our
# flushed launcher's freed blocks, curl's dirty pages).
settle() { sync; }
settle
ours_big() {
  install_v1 1.0.0
  run_prelauncher "$results/update-big-$1"
  [ "$(value version "$report")" = 2.0.0 ] || die "the big update did not start the new launcher"
  rm -f "$data/lumenvale/lv-launcher"
  settle
}
# ref_big N [durable]: curl -o, then openssl dgst. "durable" flushes curl's
# file to the disk in between (coreutils sync FILE: fsync), as the
# pre-launcher must before it installs a launcher: curl -o leaves its bytes
# in the page cache, so the plain reference never waits for the disk.
ref_big() {
  local name=ref-big flush=""
  if [ "${2:-}" = durable ]; then name=ref-durable flush="sync '$work/curl.bin' &&"; fi
  "$bench_run" -- bash -c "curl ${curl_opts[*]} -o '$work/curl.bin' '$url/launcher/linux/lv-launcher' && $flush
    openssl dgst -sha256 '$work/curl.bin' >/dev/null" >"$results/$name-$1"
  [ "$(value exit_status "$results/$name-$1")" = 0 ] || die "curl, sync or openssl failed"
  rm -f "$work/curl.bin"
  settle
}
# Each round runs the three in a rotated order, so none always goes first.
for r in $(seq "$reps"); do
  case $((r % 3)) in
    1) ours_big "$r"; ref_big "$r"; ref_big "$r" durable ;;
    2) ref_big "$r"; ref_big "$r" durable; ours_big "$r" ;;
    0) ref_big "$r" durable; ours_big "$r"; ref_big "$r" ;;
  esac
done

echo "update of $small bytes (memory) ..."
publish_file "$work/files/small" small-1
for r in $(seq "$reps"); do
  install_v1 1.0.0
  run_prelauncher "$results/update-small-$r"
done

# ---- 5. no-update path ------------------------------------------------------
echo "no update needed, $current bytes installed ..."
publish_file "$work/files/current" current-1
rm -rf "$data"
mkdir -p "$data/lumenvale"
cp "$work/files/current" "$data/lumenvale/lv-launcher"
printf '{\n  "version": "current-1"\n}' >"$data/lumenvale/prelauncher_state.json"
log_mark=$(stat -c %s "$work/server/access.log")
for r in $(seq "$reps"); do
  run_prelauncher "$results/current-$r"
  "$bench_run" -- curl "${curl_opts[@]}" -o /dev/null "$url/launcher/linux/manifest.json" >"$results/ref-manifest-$r"
  "$bench_run" -- openssl dgst -sha256 "$data/lumenvale/lv-launcher" >"$results/ref-dgst-current-$r"
done
if tail -c +$((log_mark + 1)) "$work/server/access.log" | grep -q 'GET /launcher/linux/lv-launcher'; then
  die "the no-update runs downloaded the launcher"
fi

# ---- 5b. instant start ------------------------------------------------------
# A start with nothing new, the launcher of SIZE current and its digest on
# record (one start made first, as a player's last start did), against the
# least any program must do: curl of the manifest, then running the
# launcher. Meanwhile xev watches the root window: every window mapped during
# these starts is one MapNotify.
instant_pairs() { # NAME FILE VERSION
  local name=$1 file=$2 version=$3
  publish_file "$file" "$version"
  rm -rf "$data"
  mkdir -p "$data/lumenvale"
  cp "$file" "$data/lumenvale/lv-launcher"
  chmod 755 "$data/lumenvale/lv-launcher"
  printf '{\n  "version": "%s"\n}' "$version" >"$data/lumenvale/prelauncher_state.json"
  run_prelauncher "$results/instant-warm-$name"
  settle
  local maps_before
  maps_before=$(grep -c '^MapNotify' "$work/maps.txt" || true)
  for r in $(seq "$reps"); do
    run_prelauncher "$results/instant-$name-$r"
    LV_SAMPLE_LAUNCHER_REPORT=$report "$bench_run" --report "$report" -- bash -c \
      "curl ${curl_opts[*]} -o /dev/null '$url/launcher/linux/manifest.json' && '$data/lumenvale/lv-launcher'" \
      >"$results/instant-ref-$name-$r"
    [ "$(value exit_status "$results/instant-ref-$name-$r")" = 0 ] || die "curl or the launcher failed"
  done
  echo $(($(grep -c '^MapNotify' "$work/maps.txt" || true) - maps_before)) >"$results/instant-maps-$name"
}
echo "instant start: nothing new, $big and 1 MiB launchers current ($reps pairs each) ..."
xev -root -event substructure >"$work/maps.txt" 2>/dev/null &
xev_pid=$!
sleep 0.5
make_launcher $((1 << 20)) "$work/files/mib"
instant_pairs big "$work/files/big" instant-big
instant_pairs mib "$work/files/mib" instant-mib
# The first frame when an update is due: the window goes up with the
# download, so its first frame waits for the manifest. (A smoke run's
# launcher is installed and started before any frame: nothing to measure.)
if [ "$smoke" = no ]; then
  echo "first frame with an update due ($reps pairs) ..."
  publish_file "$work/files/big" big-frame
  for r in $(seq "$reps"); do
    install_v1 1.0.0
    first_frame "$results/frame-due-$r" "$prelauncher"
    first_frame "$results/frame-due-bare-$r" "$bare"
  done
fi
kill "$xev_pid" 2>/dev/null || true
wait "$xev_pid" 2>/dev/null || true

# ---- 2. digest --------------------------------------------------------------
echo "file_sha256_hex vs openssl dgst -sha256 on $big bytes ..."
for r in $(seq "$reps"); do
  "$bench_run" -- "$digest_bench" "$work/files/big" >"$results/digest-ours-$r"
  "$bench_run" -- openssl dgst -sha256 "$work/files/big" >"$results/digest-openssl-$r"
done

# ---- 7. failure message -----------------------------------------------------
echo "wrap of a 1 MB failure message vs measuring it once ..."
for r in $(seq "$reps"); do
  "$wrap_bench" 1000000 >"$results/wrap-$r" 2>/dev/null
done

# ---- 8. page cache ----------------------------------------------------------
echo "share of a freshly written 25 MiB launcher still in the page cache ..."
for r in $(seq "$reps"); do
  "$cache_bench" "$work/files" >"$results/cache-$r"
done

# ---- 9. resumed update ------------------------------------------------------
# The big launcher over a line in network namespaces of its own (root only):
# each pair is one update whose connections are reset after every
# big*2/21 bytes (10 cuts, the download resuming each time) and one over the
# same line uncut.
cut_rig=$work/cut-rig
cut_row=no
if [ "$(id -u)" -eq 0 ] && [ -x "$update_once" ] && command -v iptables >/dev/null; then
  echo "update of $big bytes cut 10 times vs uncut, over the same line ($reps pairs) ..."
  cut_url=$(scripts/cut-net.sh start --dir "$cut_rig" --root "$work/site" --tls "$tls")
  cut_ca=$(cat "$cut_rig/ca")
  publish_file "$work/files/big" big-cut
  cut_bytes=$((big * 2 / 21))
  cut_update() { # NAME R: one update into a fresh folder, timed
    rm -rf "$data"
    mkdir -p "$data"
    "$bench_run" -- scripts/cut-net.sh exec --dir "$cut_rig" -- "$update_once" "$data" "$cut_url" "$cut_ca" \
      >"$results/$1-$2"
    [ "$(value exit_status "$results/$1-$2")" = 0 ] || die "the $1 update failed"
    [ "$(sha256sum "$data/lv-launcher" | cut -d' ' -f1)" = "$(sha256sum "$work/files/big" | cut -d' ' -f1)" ] ||
      die "the $1 update installed another launcher"
    rm -rf "$data"
    settle
  }
  cut_on() { scripts/cut-net.sh cut --dir "$cut_rig" --cut-bytes "$cut_bytes" >/dev/null; }
  cut_off() { scripts/cut-net.sh cut --dir "$cut_rig" --off >/dev/null; }
  for r in $(seq "$reps"); do
    if [ $((r % 2)) = 1 ]; then
      cut_on; cut_update cut "$r"; cut_off; cut_update uncut "$r"
    else
      cut_off; cut_update uncut "$r"; cut_on; cut_update cut "$r"
    fi
  done
  scripts/cut-net.sh stop --dir "$cut_rig" >/dev/null
  cut_row=yes
else
  echo "update cut 10 times: skipped (needs root, iptables and $update_once)"
fi

# ---- report -----------------------------------------------------------------
# The statistics and the table are the rig's (tests/lvrig/bench_report.py).
PYTHONPATH=$repo/tests${PYTHONPATH:+:$PYTHONPATH} python3 -m lvrig.bench_report "$results" "$big" "$small" \
  "$current" "$reps" "$smoke" "$cut_row" "$baseline" ${record_baseline:+--record}
