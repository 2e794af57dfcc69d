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
#
# The rig itself is tests/lvrig/edge.py.
set -euo pipefail
exec env PYTHONPATH="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../tests${PYTHONPATH:+:$PYTHONPATH}" \
  python3 -m lvrig.edge "$@"
