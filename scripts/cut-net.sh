#!/usr/bin/env bash
# A line that drops: an HTTPS server whose connections the kernel cuts after
# a chosen number of bytes, for the tests of resumed downloads. Everything
# lives in two network namespaces of its own, joined by a veth pair and
# reachable from nowhere else: a server side running nginx, and a client
# side where the program under test runs. Needs root.
#
#   server namespace  SERVER_ADDR (10.213.0.1), nginx on port 443
#   client namespace  10.213.0.2, the commands given to `exec`
#
# The cut is iptables' own: in the server namespace, once a connection has
# sent at least N bytes towards the client (IP packets, headers included:
# --connbytes-dir reply --connbytes-mode bytes), the client's next packet is
# answered with a TCP reset (REJECT --reject-with tcp-reset). The client sees
# "connection reset" a few kilobytes past N, at most what was in flight. With
# several cut sizes, new connections take them in turn (a connection mark
# given to every Kth new connection), so a download resumed again and again
# breaks at varying places.
#
#   cut-net.sh start --dir DIR --root ROOT [--tls TLS_DIR] [--cut-mib LIST]
#                    [--limit-rate RATE]
#       Makes the namespaces, starts nginx serving ROOT over HTTPS with a
#       certificate for the server's address from the test CA in TLS_DIR
#       (build-server.sh tls makes the CA; default DIR/tls), and sets the cut.
#       LIST is comma-separated MiB, e.g. 16,24,32,40,48 (default: no cut).
#       RATE is nginx's limit_rate per connection (e.g. 50m). Prints the
#       origin (https://10.213.0.1) and writes it to DIR/url. The CA to
#       trust is TLS_DIR/ca.pem. The access log is DIR/access.log, one
#       request a line: "METHOD PATH PROTOCOL" STATUS BODY_BYTES "RANGE".
#   cut-net.sh exec --dir DIR [--] COMMAND [ARGS...]
#       Runs COMMAND in the client namespace; its exit status is COMMAND's.
#   cut-net.sh cut --dir DIR (--cut-mib LIST | --cut-bytes LIST | --off)
#       Replaces the cut while the server runs (connections already open
#       keep the size they were given; the count restarts at the first size).
#   cut-net.sh stats --dir DIR
#       Prints "served BYTES" (nginx's body bytes, from its log),
#       "received BYTES" (IP bytes that reached the client namespace from
#       the server's port, headers included) and "resets N" (client packets
#       answered with a reset since the cut was last set: at least one per
#       cut connection).
#   cut-net.sh stop --dir DIR
#       Stops nginx and removes both namespaces (and with them the veth pair
#       and every rule). Safe to run twice, or after a failed start.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
server_addr=10.213.0.1
client_addr=10.213.0.2
port=443

die() {
  echo "cut-net.sh: $*" >&2
  exit 1
}

need_root() {
  [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces and iptables)"
}

# Per DIR: the namespaces' and links' names are made at start and kept in
# DIR/netns, so stop finds exactly what start made.
load_names() {
  local dir=$1
  [ -s "$dir/netns" ] || return 1
  # shellcheck disable=SC1091
  . "$dir/netns"
  [ -n "${ns_server:-}" ] && [ -n "${ns_client:-}" ]
}

ns_exists() {
  ip netns list | awk '{ print $1 }' | grep -qx "$1"
}

in_server() {
  ip netns exec "$ns_server" "$@"
}
in_client() {
  ip netns exec "$ns_client" "$@"
}

# A certificate for the server's address, from the test CA, so the client
# checks the server as the program checks the build server.
make_server_cert() {
  local tls=$1 out=$2
  [ -s "$tls/ca.pem" ] && [ -s "$tls/ca.key" ] || die "no test CA in $tls (build-server.sh tls $tls)"
  mkdir -p "$out"
  (
    cd "$out"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout server.key -out server.csr -subj "/CN=$server_addr" 2>/dev/null
    printf '%s\n' "subjectAltName=IP:$server_addr" "basicConstraints=critical,CA:FALSE" \
      "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >ext.cnf
    openssl x509 -req -in server.csr -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
      -set_serial "0x$(openssl rand -hex 8)" -days 3650 -extfile ext.cnf -out server.pem 2>/dev/null
    chmod 600 server.key
    rm -f server.csr ext.cnf
  ) || die "openssl could not make the server certificate"
}

write_nginx_config() {
  local dir=$1 root=$2 rate=$3
  local rate_line=""
  [ -z "$rate" ] || rate_line="limit_rate $rate;"
  cat >"$dir/nginx.conf" <<EOF
user $(id -un) $(id -gn);
worker_processes 1;
daemon on;
pid $dir/nginx.pid;
error_log $dir/error.log info;
events { worker_connections 256; }
http {
  types { application/json json; }
  default_type application/octet-stream;
  log_format lv '"\$request" \$status \$body_bytes_sent "\$http_range"';
  access_log $dir/access.log lv;
  client_body_temp_path $dir/tmp/client_body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  sendfile on;
  keepalive_timeout 30s;
  # A cut client never reads again: give up on it soon.
  send_timeout 10s;
  server {
    listen $server_addr:$port ssl;
    ssl_certificate $dir/server-tls/server.pem;
    ssl_certificate_key $dir/server-tls/server.key;
    root $root;
    $rate_line
    location / { }
  }
}
EOF
}

# set_cut BYTES...: the rules for the given cut sizes (none: no cut).
set_cut() {
  local sizes=("$@") k=$# i
  # Chains of our own, so replacing the cut never touches anything else.
  in_server iptables -t mangle -N lv_cut_mark 2>/dev/null || in_server iptables -t mangle -F lv_cut_mark
  in_server iptables -t filter -N lv_cut 2>/dev/null || in_server iptables -t filter -F lv_cut
  in_server iptables -t mangle -C PREROUTING -j lv_cut_mark 2>/dev/null ||
    in_server iptables -t mangle -A PREROUTING -j lv_cut_mark
  in_server iptables -t filter -C INPUT -j lv_cut 2>/dev/null ||
    in_server iptables -t filter -A INPUT -j lv_cut
  for ((i = 0; i < k; i++)); do
    # Every new connection gets one mark, 1..K in turn: each rule counts the
    # same packets, so exactly one of them matches a given connection.
    in_server iptables -t mangle -A lv_cut_mark -p tcp --dport "$port" -m conntrack --ctstate NEW \
      -m statistic --mode nth --every "$k" --packet "$i" -j CONNMARK --set-mark $((i + 1))
    # The client's packets are the ones rejected, so the reset goes to the
    # client, which then stops at once. Its own resets pass, so the server's
    # side of the connection ends too instead of lingering.
    in_server iptables -t filter -A lv_cut -p tcp --dport "$port" ! --tcp-flags RST RST \
      -m connmark --mark $((i + 1)) \
      -m connbytes --connbytes "${sizes[$i]}": --connbytes-dir reply --connbytes-mode bytes \
      -j REJECT --reject-with tcp-reset
  done
}

# Comma-separated MiB or bytes to a list of byte counts.
parse_sizes() {
  local list=$1 unit=$2 v out=()
  IFS=, read -r -a vals <<<"$list"
  for v in "${vals[@]}"; do
    [[ "$v" =~ ^[0-9]+$ ]] && [ "$v" -gt 0 ] || die "a cut size is a positive whole number: $v"
    out+=($((v * unit)))
  done
  echo "${out[*]}"
}

cmd_start() {
  local dir="" root="" tls="" cut="" rate=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --dir) dir=$2; shift 2 ;;
      --root) root=$2; shift 2 ;;
      --tls) tls=$2; shift 2 ;;
      --cut-mib) cut=$2; shift 2 ;;
      --limit-rate) rate=$2; shift 2 ;;
      *) die "unknown argument: $1" ;;
    esac
  done
  need_root
  [ -n "$dir" ] || die "start needs --dir"
  [ -n "$root" ] && [ -d "$root" ] || die "start needs --root FOLDER"
  command -v iptables >/dev/null || die "iptables is not installed (scripts/install-deps.sh)"
  command -v nginx >/dev/null || die "nginx is not installed (scripts/install-deps.sh)"
  local sizes=()
  [ -z "$cut" ] || read -r -a sizes <<<"$(parse_sizes "$cut" 1048576)"
  mkdir -p "$dir/tmp"
  dir=$(cd "$dir" && pwd)
  root=$(cd "$root" && pwd)
  if load_names "$dir" && { ns_exists "$ns_server" || ns_exists "$ns_client"; }; then
    die "a rig of $dir is running already (cut-net.sh stop --dir $dir)"
  fi
  [ -n "$tls" ] || tls=$dir/tls
  "$here/build-server.sh" tls "$tls" >/dev/null
  tls=$(cd "$tls" && pwd)

  local id
  id=$(openssl rand -hex 4)
  ns_server=lvcut-$id-s
  ns_client=lvcut-$id-c
  printf 'ns_server=%s\nns_client=%s\n' "$ns_server" "$ns_client" >"$dir/netns"
  # From here on, a failure leaves nothing behind.
  trap 'cmd_stop --dir "$dir" >/dev/null 2>&1 || true' ERR
  ip netns add "$ns_server"
  ip netns add "$ns_client"
  # The pair is made inside the namespaces, never in this one.
  ip link add "lvc${id}s" netns "$ns_server" type veth peer name "lvc${id}c" netns "$ns_client"
  in_server ip addr add "$server_addr/30" dev "lvc${id}s"
  in_client ip addr add "$client_addr/30" dev "lvc${id}c"
  in_server ip link set lo up
  in_client ip link set lo up
  in_server ip link set "lvc${id}s" up
  in_client ip link set "lvc${id}c" up

  # What reaches the client from the server's port, for stats.
  in_client iptables -N lv_count
  in_client iptables -A INPUT -p tcp --sport "$port" -j lv_count
  in_client iptables -A lv_count -s "$server_addr"

  make_server_cert "$tls" "$dir/server-tls"
  write_nginx_config "$dir" "$root" "$rate"
  : >"$dir/access.log"
  in_server nginx -q -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" || die "nginx did not start"
  local url="https://$server_addr"
  local code="" i
  for i in $(seq 50); do
    code=$(in_client curl -s -o /dev/null -w '%{http_code}' --max-time 2 --cacert "$tls/ca.pem" \
      "$url/.cut-net-ready-probe" 2>/dev/null) || true
    [ "$code" != 404 ] || break
    sleep 0.1
  done
  [ "$code" = 404 ] || die "the server did not answer from the client namespace"
  # Set after the probe, so the first connection of the caller's takes the
  # first size.
  set_cut "${sizes[@]}"
  trap - ERR
  echo "$tls/ca.pem" >"$dir/ca"
  echo "$url" >"$dir/url"
  echo "$url"
}

cmd_exec() {
  local dir=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --dir) dir=$2; shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  [ -n "$dir" ] || die "exec needs --dir"
  [ $# -gt 0 ] || die "exec needs a command"
  need_root
  load_names "$dir" || die "no rig in $dir"
  exec ip netns exec "$ns_client" "$@"
}

cmd_cut() {
  local dir="" sizes=() off=0 given=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --dir) dir=$2; shift 2 ;;
      --cut-mib) read -r -a sizes <<<"$(parse_sizes "$2" 1048576)"; given=1; shift 2 ;;
      --cut-bytes) read -r -a sizes <<<"$(parse_sizes "$2" 1)"; given=1; shift 2 ;;
      --off) off=1; given=1; shift ;;
      *) die "unknown argument: $1" ;;
    esac
  done
  [ -n "$dir" ] || die "cut needs --dir"
  [ $given -eq 1 ] || die "cut needs --cut-mib, --cut-bytes or --off"
  need_root
  load_names "$dir" || die "no rig in $dir"
  [ $off -eq 0 ] || sizes=()
  set_cut "${sizes[@]}"
}

cmd_stats() {
  local dir=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --dir) dir=$2; shift 2 ;;
      *) die "unknown argument: $1" ;;
    esac
  done
  [ -n "$dir" ] || die "stats needs --dir"
  need_root
  load_names "$dir" || die "no rig in $dir"
  awk '{ s += $(NF - 1) } END { printf "served %d\n", s }' "$dir/access.log"
  in_client iptables -x -v -n -L lv_count | awk 'NR > 2 { s += $2 } END { printf "received %d\n", s }'
  in_server iptables -x -v -n -L lv_cut | awk 'NR > 2 { s += $1 } END { printf "resets %d\n", s }'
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
  need_root
  if [ -s "$dir/nginx.pid" ]; then
    local pid
    pid=$(cat "$dir/nginx.pid")
    if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q "nginx"; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      if kill -0 "$pid" 2>/dev/null; then
        pkill -KILL -P "$pid" 2>/dev/null || true
        kill -KILL "$pid" 2>/dev/null || true
      fi
    fi
    rm -f "$dir/nginx.pid"
  fi
  if load_names "$dir"; then
    local ns left
    for ns in "$ns_client" "$ns_server"; do
      ns_exists "$ns" || continue
      # A command still running inside would keep the namespace alive
      # unnamed; end those by their pids first.
      for left in $(ip netns pids "$ns" 2>/dev/null); do
        kill -KILL "$left" 2>/dev/null || true
      done
      ip netns del "$ns"
    done
    rm -f "$dir/netns"
  fi
}

[ $# -ge 1 ] || die "usage: cut-net.sh start|exec|cut|stats|stop ..."
cmd=$1
shift
case "$cmd" in
  start) cmd_start "$@" ;;
  exec) cmd_exec "$@" ;;
  cut) cmd_cut "$@" ;;
  stats) cmd_stats "$@" ;;
  stop) cmd_stop "$@" ;;
  *) die "unknown command: $cmd" ;;
esac
