#!/usr/bin/env bash
# The benchmarks in one command. Every figure is printed beside a reference
# measured in the same run on the same machine, as a ratio:
#   - update of a 1 GiB launcher from the local nginx over TLS, start of the
#     process to the launcher started (window included), against `curl -o` of
#     the same URL followed by `openssl dgst -sha256` of the file;
#   - file_sha256_hex against `openssl dgst -sha256` on 1 GiB;
#   - peak resident memory of the pre-launcher during the 64 MiB and the 1 GiB
#     update, side by side (and a bare GLFW window's, for what GL itself takes);
#   - start to first frame against a bare GLFW window that only clears;
#   - the no-update path with a 256 MiB launcher, start to launcher started,
#     against curl of the manifest + openssl dgst of the launcher + the bare
#     window's first frame;
#   - CPU time of the window's (main) thread during the 1 GiB update;
#   - the wrap of a 1 MB failure message (one long word, and mixed text)
#     against the message face measuring the same bytes once, and a frame's
#     look at the wrapped message against copying it.
#
#   bench/run.sh            builds build/bench (the program with this run's
#                           server compiled in) and runs everything
#   bench/run.sh --smoke    the same with tiny sizes and one repetition; with
#                           --build-dir DIR --prelauncher EXE --port PORT
#                           --tls DIR it uses an existing build instead (the
#                           test command does this)
# With no display everything runs under Xvfb (scripts/with-display.sh).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

smoke=no
build_dir=""
prelauncher=""
port=""
tls=""
work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=yes; shift ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --prelauncher) prelauncher=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --tls) tls=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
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
  [ -n "$build_dir" ] && args+=(--build-dir "$build_dir")
  [ -n "$prelauncher" ] && args+=(--prelauncher "$prelauncher")
  [ -n "$port" ] && args+=(--port "$port")
  [ -n "$tls" ] && args+=(--tls "$tls")
  [ -n "$work" ] && args+=(--work "$work")
  exec scripts/with-display.sh "$repo/bench/run.sh" "${args[@]}"
fi

if [ "$smoke" = yes ]; then
  big=$((1 << 20)) small=$((256 << 10)) current=$((2 << 20)) reps=1
else
  big=$((1 << 30)) small=$((64 << 20)) current=$((256 << 20)) reps=3
fi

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
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLV_BUILD_TESTS=OFF \
    -DBUILD_SERVER_URL="https://127.0.0.1:$port" -DBUILD_SERVER_CA_FILE="$tls/ca.pem" >"$bench_root/configure.log"
  cmake --build "$build_dir" -j "$(nproc)" --target lv-prelauncher lv-publish lv-sample-launcher-v1 \
    lv-sample-launcher-v2 bench_run first_frame_probe file_digest_bench bare_glfw_window text_wrap_bench \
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
bare=$build_dir/bench/bare_glfw_window
for f in "$prelauncher" "$publish" "$sample_v1" "$sample_v2" "$bench_run" "$probe" "$digest_bench" "$bare" \
  "$wrap_bench"; do
  [ -e "$f" ] || die "missing $f (build it first)"
done

rm -rf "$work"
mkdir -p "$work/site" "$work/server" "$work/files"
url=https://127.0.0.1:$port
data=$work/data
report=$work/launcher-report.txt
# Stops the server and drops the large files; the results stay.
finish() {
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

# value KEY FILE: a value from bench_run's output.
value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else print v[int((NR + 1) / 2)] }'; }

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
echo "first frame: pre-launcher vs bare GLFW window ($((reps * 2)) each) ..."
rm -rf "$data"
for r in $(seq $((reps * 2))); do
  first_frame "$results/frame-ours-$r" "$prelauncher"
  first_frame "$results/frame-bare-$r" "$bare"
done

scripts/build-server.sh start --dir "$work/server" --root "$work/site" --tls "$tls" --port "$port" >/dev/null
curl_opts=(-sS --fail --cacert "$tls/ca.pem")

# ---- 1. update of the big launcher, and 3. peak memory, 6. window thread ----
echo "update of $big bytes: pre-launcher vs curl -o + openssl dgst ($reps each) ..."
publish_file "$work/files/big" big-1
for r in $(seq "$reps"); do
  install_v1 1.0.0
  run_prelauncher "$results/update-big-$r"
  [ "$(value version "$report")" = 2.0.0 ] || die "the big update did not start the new launcher"
  rm -f "$data/lumenvale/lv-launcher"
  "$bench_run" -- bash -c "curl ${curl_opts[*]} -o '$work/curl.bin' '$url/launcher/linux/lv-launcher' &&
    openssl dgst -sha256 '$work/curl.bin' >/dev/null" >"$results/ref-big-$r"
  [ "$(value exit_status "$results/ref-big-$r")" = 0 ] || die "curl or openssl failed"
  rm -f "$work/curl.bin"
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

# ---- report -----------------------------------------------------------------
med() { for f in "$results/$1"-*; do value "$2" "$f"; done | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "nan" }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { if (g == "") print ""; else if (r <= g) print "met"; else print "MISSED" }'; }
row() { # title ours reference unit goal
  local r
  r=$(ratio "$2" "$3")
  printf '%-58s %10s %10s %4s %7s  %-6s %s\n' "$1" "$2" "$3" "$4" "$r" "${5:+<= $5}" "$(verdict "$r" "$5")"
}
mib() { awk -v b="$1" 'BEGIN { if (b >= 1048576) printf "%d MiB", b / 1048576; else printf "%d KiB", b / 1024 }'; }
kib_to_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

upd_big=$(med update-big launcher_s)
ref_big=$(med ref-big wall_s)
dig_ours=$(med digest-ours wall_s)
dig_ref=$(med digest-openssl wall_s)
rss_big=$(kib_to_mib "$(med update-big max_rss_kib)")
rss_small=$(kib_to_mib "$(med update-small max_rss_kib)")
rss_bare=$(kib_to_mib "$(med frame-bare max_rss_kib)")
frame_ours=$(med frame-ours first_frame_s)
frame_bare=$(med frame-bare first_frame_s)
cur_ours=$(med current launcher_s)
cur_ref=$(awk -v a="$(med ref-manifest wall_s)" -v b="$(med ref-dgst-current wall_s)" -v c="$frame_bare" \
  'BEGIN { printf "%.4f", a + b + c }')
main_cpu=$(med update-big main_thread_cpu_s)
all_cpu=$(med update-big cpu_s)
# The window thread's CPU while downloading: what the big update costs it
# beyond the small one (start-up and first frames are the same in both),
# against the wall time the big download adds.
dl_cpu=$(awk -v a="$main_cpu" -v b="$(med update-small main_thread_cpu_s)" 'BEGIN { printf "%.3f", a - b }')
dl_wall=$(awk -v a="$upd_big" -v b="$(med update-small launcher_s)" 'BEGIN { printf "%.3f", a - b }')

echo
echo "medians of $reps runs ($((reps * 2)) for first frames); times in seconds, memory in MiB"
printf '%-58s %10s %10s %4s %7s  %s\n' figure ours reference unit ratio goal
row "update $(mib "$big"), start to launcher started" "$upd_big" "$ref_big" s 1.10
row "file_sha256_hex vs openssl dgst -sha256, $(mib "$big")" "$dig_ours" "$dig_ref" s 1.05
row "peak RSS, $(mib "$big") update vs $(mib "$small") update (flat)" "$rss_big" "$rss_small" MiB ""
row "peak RSS, $(mib "$big") update vs bare GLFW window" "$rss_big" "$rss_bare" MiB ""
row "start to first frame vs bare GLFW window" "$frame_ours" "$frame_bare" s 1.15
row "no update ($(mib "$current")), start to launcher started" "$cur_ours" "$cur_ref" s 1.20
row "window thread CPU during the download vs its wall time" "$dl_cpu" "$dl_wall" s ""
row "window thread CPU, whole $(mib "$big") update vs the process's CPU" "$main_cpu" "$all_cpu" s ""
row "wrap of a 1 MB word vs the face measuring 1 MB once" "$(med wrap wrap_word_s)" "$(med wrap measure_once_s)" s ""
row "wrap of 1 MB of mixed text vs the face measuring it once" "$(med wrap wrap_mixed_s)" \
  "$(med wrap measure_once_s)" s ""
row "frame with a 1 MB message (cached wrap) vs copying it" "$(med wrap frame_cached_s)" \
  "$(med wrap frame_copy_s)" s ""
echo
echo "peak RSS goal: under 40 MiB at every size -> $rss_small MiB ($(mib "$small")), $rss_big MiB ($(mib "$big"))"
echo "no-update reference = curl of the manifest $(med ref-manifest wall_s) s + openssl dgst $(med ref-dgst-current wall_s) s + bare first frame $frame_bare s"
echo "raw numbers: $results"
