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
#   cut-net.sh cut --dir DIR ... --stall-bytes N
#       Also (with any of the above) stalls every connection past N bytes:
#       the server's packets are dropped, the connection stays open.
#   cut-net.sh cut --dir DIR ... --refuse-new
#       Also refuses every new connection (its SYN answered with a reset),
#       as a server that went away.
#
# The rig itself is tests/lvrig/netns.py.
set -euo pipefail
exec env PYTHONPATH="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../tests${PYTHONPATH:+:$PYTHONPATH}" \
  python3 -m lvrig.netns "$@"
