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
#
# Run by root, nginx's workers run as an unprivileged user (www-data, else
# nobody): the served tree must be readable by others.
# The rig itself is tests/lvrig/nginx.py.
set -euo pipefail
exec env PYTHONPATH="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../tests${PYTHONPATH:+:$PYTHONPATH}" \
  python3 -m lvrig.nginx "$@"
