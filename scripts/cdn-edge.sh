#!/usr/bin/env bash
# A caching edge in front of a build server, as studios put a CDN in front of
# theirs: Apache Traffic Server (Debian's trafficserver) on 127.0.0.1 over
# HTTPS, mapping every path to one origin and caching what it fetches. The
# manifest and its signature are kept a short time and every other file long,
# the way CDNs are commonly set up; those two times are what a release has to
# live with.
#
# traffic_server is started directly (no systemd, no traffic_manager) with
# PROXY_CONFIG_CONFIG_DIR naming a private copy of its configuration. Its
# state, logs and cache live in DIR, owned by the trafficserver user it drops
# to; nothing under /etc/trafficserver, /run or /var is written.
#
#   cdn-edge.sh start --dir DIR --origin URL --tls TLS_DIR [--port PORT]
#                     [--manifest-ttl SECONDS] [--file-ttl SECONDS]
#       Starts the edge for the https ORIGIN (e.g. what build-server.sh
#       start printed). TLS_DIR holds the test CA and a server certificate
#       for 127.0.0.1 (build-server.sh tls makes them); the edge answers
#       with that certificate and trusts only that CA towards the origin.
#       The manifest (manifest.json, manifest.json.minisig) is cached for
#       --manifest-ttl seconds (default 3), every other file for --file-ttl
#       (default 600). Waits until a request through the edge reaches the
#       origin, then prints the edge's origin (https://127.0.0.1:PORT) and
#       writes it to DIR/url and the port to DIR/port. Without --port a free
#       one is chosen.
#       The access log is DIR/log/edge.log, one request a line:
#       "METHOD PATH" STATUS BODY_BYTES CACHE_RESULT ORIGIN_STATUS TIME
#       (CACHE_RESULT is Traffic Server's, e.g. TCP_HIT, TCP_MISS,
#       TCP_REFRESH_HIT; ORIGIN_STATUS is 0 when the origin was not asked;
#       TIME is when the request came, in seconds since the epoch with
#       milliseconds). The lines are written a second or so after their
#       requests end, one buffer per thread, so not always in time order.
#   cdn-edge.sh stop --dir DIR
#       Stops the edge of DIR, waits until its process is gone (killing it
#       after 10 s) and leaves its access log complete (one request of its
#       own, to a path starting with a dot, marks that).
#   cdn-edge.sh log-bytes --dir DIR
#       Prints the body bytes the edge has logged as served (its own probes
#       left out); complete once the edge has stopped.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ats_user=trafficserver

die() {
  echo "cdn-edge.sh: $*" >&2
  exit 1
}

abs_dir() {
  (cd "$1" && pwd)
}

# The pid of DIR's traffic_server when it is alive: the recorded pid must
# still be a traffic_server, so a recycled pid is never signalled.
edge_pid() {
  local dir=$1 pid
  [ -s "$dir/edge.pid" ] || return 1
  pid=$(cat "$dir/edge.pid")
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q "traffic_server" || return 1
  echo "$pid"
}

write_config() {
  local dir=$1 port=$2 origin=$3 manifest_ttl=$4 file_ttl=$5
  local etc=$dir/etc
  # The package's files (body factory, ip_allow, plugin lists) as a base; the
  # files that shape this edge are written whole below.
  rm -rf "$etc"
  cp -a /etc/trafficserver "$etc"
  rm -f "$etc/records.config"

  cat >"$etc/records.config" <<EOF
CONFIG proxy.config.local_state_dir STRING $dir/run
CONFIG proxy.config.hostdb.storage_path STRING $dir/run
CONFIG proxy.config.log.logfile_dir STRING $dir/log
CONFIG proxy.config.bin_path STRING /usr/bin
CONFIG proxy.config.admin.user_id STRING $ats_user
CONFIG proxy.config.diags.debug.enabled INT 0
CONFIG proxy.config.exec_thread.autoconfig INT 0
CONFIG proxy.config.exec_thread.limit INT 2
CONFIG proxy.config.accept_threads INT 1
CONFIG proxy.config.task_threads INT 1
CONFIG proxy.config.cache.threads_per_disk INT 4
CONFIG proxy.config.http.server_ports STRING $port:ssl:ip-in=127.0.0.1
CONFIG proxy.config.reverse_proxy.enabled INT 1
CONFIG proxy.config.url_remap.remap_required INT 1
CONFIG proxy.config.url_remap.pristine_host_hdr INT 0
CONFIG proxy.config.http.insert_request_via_str INT 1
CONFIG proxy.config.http.insert_response_via_str INT 0
CONFIG proxy.config.http.insert_age_in_response INT 1
CONFIG proxy.config.http.keep_alive_no_activity_timeout_in INT 30
CONFIG proxy.config.http.transaction_no_activity_timeout_in INT 60
CONFIG proxy.config.http.transaction_no_activity_timeout_out INT 60
CONFIG proxy.config.http.connect_attempts_timeout INT 10
CONFIG proxy.config.http.down_server.cache_time INT 1
CONFIG proxy.config.net.connections_throttle INT 10000
CONFIG proxy.config.net.max_connections_in INT 10000
# Caching is decided by cache.config alone, as a CDN's edge rules decide it:
# the origin (a plain nginx) sends no lifetimes of its own.
CONFIG proxy.config.http.cache.http INT 1
CONFIG proxy.config.http.cache.required_headers INT 0
CONFIG proxy.config.http.cache.when_to_revalidate INT 0
CONFIG proxy.config.http.cache.ignore_client_cc_max_age INT 1
CONFIG proxy.config.http.cache.ignore_client_no_cache INT 1
CONFIG proxy.config.http.negative_caching_enabled INT 0
CONFIG proxy.config.http.cache.range.lookup INT 1
CONFIG proxy.config.cache.max_doc_size INT 0
CONFIG proxy.config.cache.ram_cache.size INT 67108864
CONFIG proxy.config.cache.ram_cache_cutoff INT 67108864
CONFIG proxy.config.cache.limits.http.max_alts INT 5
# Many players asking for one file the edge does not hold yet share one
# origin fetch (read while writer), as a CDN collapses such requests; without
# it every one of them would go through to the origin.
CONFIG proxy.config.cache.enable_read_while_writer INT 1
CONFIG proxy.config.http.background_fill_active_timeout INT 0
CONFIG proxy.config.http.background_fill_completed_threshold FLOAT 0.0
CONFIG proxy.config.http.cache.max_open_read_retries INT 100
CONFIG proxy.config.http.cache.open_read_retry_time INT 20
CONFIG proxy.config.http.cache.open_write_fail_action INT 5
# TLS on both sides: the players speak only HTTPS, and the edge checks the
# origin against the test CA.
CONFIG proxy.config.ssl.server.cert.path STRING $etc/tls
CONFIG proxy.config.ssl.server.private_key.path STRING $etc/tls
CONFIG proxy.config.ssl.server.multicert.filename STRING ssl_multicert.config
CONFIG proxy.config.ssl.client.verify.server.policy STRING ENFORCED
CONFIG proxy.config.ssl.client.verify.server.properties STRING ALL
CONFIG proxy.config.ssl.client.CA.cert.path STRING $etc/tls
CONFIG proxy.config.ssl.client.CA.cert.filename STRING ca.pem
# Logs flushed every second, so a run can read them soon after its requests.
CONFIG proxy.config.log.logging_enabled INT 3
CONFIG proxy.config.log.max_secs_per_buffer INT 1
CONFIG proxy.config.log.periodic_tasks_interval INT 1
CONFIG proxy.config.log.rolling_enabled INT 0
CONFIG proxy.config.log.max_space_mb_for_logs INT 1000
CONFIG proxy.config.log.max_space_mb_headroom INT 10
EOF

  printf '%s 256M\n' "$dir/cache" >"$etc/storage.config"
  : >"$etc/volume.config"
  : >"$etc/hosting.config"
  : >"$etc/parent.config"
  : >"$etc/plugin.config"
  printf 'dest_ip=* ssl_cert_name=server.pem ssl_key_name=server.key\n' >"$etc/ssl_multicert.config"

  # Every matching rule applies, and of two ttl-in-cache times the longer
  # wins: the rules are made exclusive, so the manifest's is its only one.
  cat >"$etc/cache.config" <<EOF
url_regex=/manifest\.json(\.minisig)?$ ttl-in-cache=${manifest_ttl}s
url_regex=^(?!.*/manifest\.json(\.minisig)?$) ttl-in-cache=${file_ttl}s
EOF

  # Clients ask for https://127.0.0.1:PORT/...; the edge asks the origin.
  printf 'map https://127.0.0.1:%s/ %s/\n' "$port" "$origin" >"$etc/remap.config"

  cat >"$etc/logging.yaml" <<'EOF'
logging:
  formats:
    - name: lv_edge
      format: '"%<cqhm> %<cqup>" %<pssc> %<pscl> %<crc> %<sssc> %<cqtq>'
  logs:
    - filename: edge
      format: lv_edge
      mode: ascii
EOF
}

# One request through the edge that the origin must answer: a path that
# exists nowhere, so its 404 is neither cached nor served from the cache.
probe() {
  local url=$1 ca=$2 code
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 --cacert "$ca" "$url/.edge-ready-probe" 2>/dev/null) ||
    true
  [ "$code" = 404 ]
}

cmd_start() {
  local dir="" origin="" tls="" port="" manifest_ttl=3 file_ttl=600
  while [ $# -gt 0 ]; do
    case "$1" in
      --dir) dir=$2; shift 2 ;;
      --origin) origin=$2; shift 2 ;;
      --tls) tls=$2; shift 2 ;;
      --port) port=$2; shift 2 ;;
      --manifest-ttl) manifest_ttl=$2; shift 2 ;;
      --file-ttl) file_ttl=$2; shift 2 ;;
      *) die "unknown argument: $1" ;;
    esac
  done
  [ -n "$dir" ] || die "start needs --dir"
  [ -n "$tls" ] || die "start needs --tls"
  case "$origin" in
    https://*) ;;
    *) die "start needs --origin https://HOST:PORT" ;;
  esac
  origin=${origin%/}
  [[ "$manifest_ttl" =~ ^[0-9]+$ && "$file_ttl" =~ ^[0-9]+$ ]] || die "the TTLs are whole seconds"
  command -v traffic_server >/dev/null || die "traffic_server is not installed (scripts/install-deps.sh)"
  id "$ats_user" >/dev/null 2>&1 || die "no $ats_user user (scripts/install-deps.sh)"
  [ "$(id -u)" -eq 0 ] || die "needs root: traffic_server hands its files to the $ats_user user"
  for f in ca.pem server.pem server.key; do
    [ -s "$tls/$f" ] || die "no $tls/$f (build-server.sh tls $tls)"
  done
  mkdir -p "$dir"
  dir=$(abs_dir "$dir")
  if edge_pid "$dir" >/dev/null; then
    die "an edge of $dir is running already"
  fi
  # Every folder above DIR must let that user through, or the server stops
  # at its lock file with a bare "permission denied".
  runuser -u "$ats_user" -- test -x "$dir" ||
    die "the $ats_user user cannot reach $dir: a folder above it is closed to others"

  # An earlier run's address must not be taken for this one's.
  rm -f "$dir/url" "$dir/port"
  local fixed_port=$port attempt
  for attempt in 1 2 3 4 5; do
    [ -n "$fixed_port" ] || port=$("$here/build-server.sh" free-port)
    rm -rf "$dir/run" "$dir/log" "$dir/cache"
    mkdir -p "$dir/run" "$dir/log" "$dir/cache"
    write_config "$dir" "$port" "$origin" "$manifest_ttl" "$file_ttl"
    mkdir -p "$dir/etc/tls"
    cp "$tls/ca.pem" "$tls/server.pem" "$tls/server.key" "$dir/etc/tls/"
    chmod 600 "$dir/etc/tls/server.key"
    # The server drops to its own user right after it starts: everything it
    # reads or writes later must be that user's.
    chown -R "$ats_user:$ats_user" "$dir/etc" "$dir/run" "$dir/log" "$dir/cache"

    # A session of its own, so the caller's terminal signals never reach it
    # and stop can end it alone.
    PROXY_CONFIG_CONFIG_DIR=$dir/etc setsid traffic_server \
      --bind_stdout "$dir/log/traffic.out" --bind_stderr "$dir/log/traffic.out" \
      </dev/null >"$dir/start.out" 2>&1 &
    echo $! >"$dir/edge.pid"

    local url="https://127.0.0.1:$port" ready=0
    for _ in $(seq 150); do
      if ! edge_pid "$dir" >/dev/null; then
        break
      fi
      if probe "$url" "$tls/ca.pem"; then
        ready=1
        break
      fi
      sleep 0.1
    done
    if [ $ready -eq 1 ]; then
      echo "$port" >"$dir/port"
      echo "$url" >"$dir/url"
      echo "$url"
      return 0
    fi
    cmd_stop --dir "$dir"
    if grep -qs "Address already in use\|bind" "$dir/log/traffic.out" "$dir/log/diags.log" && [ -z "$fixed_port" ]; then
      continue  # another process took the port in between: try another
    fi
    cat "$dir/start.out" "$dir/log/traffic.out" "$dir/log/diags.log" 2>/dev/null | tail -n 30 >&2
    die "the edge did not answer on port $port"
  done
  die "the edge found no free port"
}

# The server writes its log from buffers, a second or more after the
# requests, and drops what is still buffered when it stops. One request of
# our own, seen in the log, says the buffers before it are out; a little
# more time covers the other threads' buffers.
flush_log() {
  local dir=$1 mark
  [ -s "$dir/url" ] || return 0
  mark=".edge-log-flush-$RANDOM$RANDOM"
  curl -s -o /dev/null --max-time 5 --cacert "$dir/etc/tls/ca.pem" "$(cat "$dir/url")/$mark" || return 0
  for _ in $(seq 100); do
    grep -q -F "$mark" "$dir/log/edge.log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 1.2
}

cmd_stop() {
  local dir=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --dir) dir=$2; shift 2 ;;
      *) die "unknown argument: $1" ;;
    esac
  done
  [ -n "$dir" ] || die "stop needs --dir"
  [ -d "$dir" ] || return 0
  dir=$(abs_dir "$dir")
  local pid
  if pid=$(edge_pid "$dir"); then
    flush_log "$dir"
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
      for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
    kill -0 "$pid" 2>/dev/null && die "traffic_server $pid of $dir did not end"
    # Its crash-log helper runs in the session started for it; one left
    # behind is ended by its own pid.
    local left
    for left in $(ps -o pid= -s "$pid" 2>/dev/null); do
      kill -KILL "$left" 2>/dev/null || true
    done
  fi
  rm -f "$dir/edge.pid"
}

cmd_log_bytes() {
  local dir=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --dir) dir=$2; shift 2 ;;
      *) die "unknown argument: $1" ;;
    esac
  done
  [ -n "$dir" ] || die "log-bytes needs --dir"
  # The edge's own probes (paths starting with a dot) left out.
  awk '$2 !~ /^\./ { s += $4 } END { printf "%d\n", s }' "$dir/log/edge.log" 2>/dev/null || echo 0
}

[ $# -ge 1 ] || die "usage: cdn-edge.sh start|stop|log-bytes ..."
cmd=$1
shift
case "$cmd" in
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  log-bytes) cmd_log_bytes "$@" ;;
  *) die "unknown command: $cmd" ;;
esac
