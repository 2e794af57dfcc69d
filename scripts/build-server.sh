#!/usr/bin/env bash
# A stand-in build server: nginx on 127.0.0.1 over HTTPS, serving a tree that
# lv-publish wrote. Everything it uses lives in one state folder (config, pid,
# logs, temp files); it never reads or writes /etc/nginx or /var/log/nginx.
#
#   build-server.sh tls TLS_DIR
#       Makes a CA and a server certificate for 127.0.0.1 and localhost in
#       TLS_DIR (ca.pem, server.pem, server.key), unless they exist already.
#   build-server.sh start --dir DIR --root ROOT [--tls TLS_DIR] [--port PORT]
#                         [--limit-rate RATE] [--busy-wait SECONDS]
#       Starts nginx serving ROOT. Without --tls the certificates are made in
#       DIR/tls. Without --port a free port is chosen. With --port, a port
#       that is in use (another run's server, one still shutting down) is
#       tried again for up to --busy-wait SECONDS (default 0: no wait). RATE is nginx's
#       limit_rate per connection (e.g. 200k). Prints the origin
#       (https://127.0.0.1:PORT) and writes it to DIR/url and the port to
#       DIR/port. The access log is DIR/access.log, one request a line:
#       "METHOD PATH PROTOCOL" STATUS BYTES.
#   build-server.sh stop --dir DIR
#       Stops the nginx of DIR (fast: open downloads are cut) and waits for it.
#   build-server.sh free-port
#       Prints a loopback port nothing listens on.
set -euo pipefail

die() {
  echo "build-server.sh: $*" >&2
  exit 1
}

abs_path() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s/%s\n' "$(pwd)" "$1" ;;
  esac
}

port_has_listener() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 40000))
    if ! port_has_listener "$p"; then
      echo "$p"
      return 0
    fi
  done
  die "no free port found"
}

make_tls() {
  local dir=$1
  if [ -s "$dir/ca.pem" ] && [ -s "$dir/server.pem" ] && [ -s "$dir/server.key" ]; then
    return 0
  fi
  mkdir -p "$dir"
  local work
  work=$(mktemp -d "$dir/.make-XXXXXX")
  (
    cd "$work"
    # The name marks it as a test CA: cmake/BuildTrust.cmake knows it, and
    # the install refuses a build that trusts it.
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout ca.key -out ca.pem -days 3650 -subj "/CN=lv-prelauncher test CA" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
    printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=critical,CA:FALSE" \
      "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" \
      -days 3650 -extfile ext.cnf -out server.pem 2>/dev/null
  ) || { rm -rf "$work"; die "openssl could not make the certificates"; }
  # The files appear under their final names only when all exist, so a
  # second caller never picks up half a set.
  chmod 600 "$work/server.key" "$work/ca.key"
  mv "$work/ca.key" "$dir/ca.key"
  mv "$work/server.key" "$dir/server.key"
  mv "$work/server.pem" "$dir/server.pem"
  mv "$work/ca.pem" "$dir/ca.pem"
  rm -rf "$work"
}

write_config() {
  local dir=$1 root=$2 tls=$3 port=$4 rate=$5
  local user_line=""
  # A root master would hand the workers to "nobody", who cannot read the
  # private temp folders tests serve from; keep the caller's own user.
  if [ "$(id -u)" -eq 0 ]; then
    user_line="user $(id -un) $(id -gn);"
  fi
  local rate_line=""
  if [ -n "$rate" ]; then
    rate_line="limit_rate $rate;"
  fi
  cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes 1;
daemon on;
pid $dir/nginx.pid;
error_log $dir/error.log info;
events { worker_connections 128; }
http {
  types { application/json json; }
  default_type application/octet-stream;
  log_format lv '"\$request" \$status \$body_bytes_sent';
  access_log $dir/access.log lv;
  client_body_temp_path $dir/tmp/client_body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  sendfile on;
  keepalive_timeout 30s;
  server {
    listen 127.0.0.1:$port ssl;
    server_name 127.0.0.1 localhost;
    ssl_certificate $tls/server.pem;
    ssl_certificate_key $tls/server.key;
    root $root;
    $rate_line
    location / { }
  }
}
EOF
}

nginx_pid() {
  local dir=$1
  [ -s "$dir/nginx.pid" ] || return 1
  local pid
  pid=$(cat "$dir/nginx.pid")
  kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

cmd_start() {
  local dir="" root="" tls="" port="" rate="" busy_wait=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --dir) dir=$2; shift 2 ;;
      --root) root=$2; shift 2 ;;
      --tls) tls=$2; shift 2 ;;
      --port) port=$2; shift 2 ;;
      --limit-rate) rate=$2; shift 2 ;;
      --busy-wait) busy_wait=$2; shift 2 ;;
      *) die "unknown argument: $1" ;;
    esac
  done
  [ -n "$dir" ] || die "start needs --dir"
  [ -n "$root" ] || die "start needs --root"
  [ -d "$root" ] || die "no such folder: $root"
  command -v nginx >/dev/null || die "nginx is not installed (scripts/install-deps.sh)"
  mkdir -p "$dir/tmp"
  dir=$(cd "$dir" && pwd)
  root=$(cd "$root" && pwd)
  if nginx_pid "$dir" >/dev/null; then
    die "an nginx of $dir is running already"
  fi
  if [ -z "$tls" ]; then
    tls=$dir/tls
  fi
  tls=$(abs_path "$tls")
  make_tls "$tls"
  : >>"$dir/access.log"

  local fixed_port=$port attempt=0
  local give_up=$((SECONDS + busy_wait))
  while :; do
    attempt=$((attempt + 1))
    [ -n "$fixed_port" ] || port=$(free_port)
    write_config "$dir" "$root" "$tls" "$port" "$rate"
    if nginx -q -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" 2>"$dir/start.err"; then
      echo "$port" >"$dir/port"
      echo "https://127.0.0.1:$port" >"$dir/url"
      echo "https://127.0.0.1:$port"
      return 0
    fi
    if ! grep -q "Address already in use" "$dir/start.err"; then
      cat "$dir/start.err" >&2
      die "nginx did not start on port $port (attempt $attempt)"
    fi
    if [ -z "$fixed_port" ]; then
      # Another process took the port in between: try another.
      [ "$attempt" -lt 20 ] || die "nginx did not find a free port"
    elif [ "$SECONDS" -lt "$give_up" ]; then
      # The given port is busy: wait for whoever holds it to let it go.
      sleep 0.5
    else
      cat "$dir/start.err" >&2
      die "nginx did not start on port $port: in use for ${busy_wait}s (attempt $attempt)"
    fi
  done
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
  local pid
  pid=$(nginx_pid "$dir") || return 0
  # TERM is nginx's fast shutdown: downloads in flight are cut off, which is
  # what a server going away looks like to the client.
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$dir/nginx.pid"; return 0; }
    sleep 0.05
  done
  pkill -KILL -P "$pid" 2>/dev/null || true
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/nginx.pid"
}

[ $# -ge 1 ] || die "usage: build-server.sh tls|start|stop|free-port ..."
cmd=$1
shift
case "$cmd" in
  tls) [ $# -eq 1 ] || die "usage: build-server.sh tls TLS_DIR"; make_tls "$(abs_path "$1")" ;;
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  free-port) free_port ;;
  *) die "unknown command: $cmd" ;;
esac
