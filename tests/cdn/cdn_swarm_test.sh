#!/usr/bin/env bash
# Release day behind the CDN edge, at a reduced size: 40 players a swarm (a
# mix of new players and players with 1.0.0 installed), 2.0.0 published
# during the first swarm, a second swarm once the edge's manifest time has
# passed. Passes only with no failed update, every launcher byte-identical
# to a published release, and every player of the second swarm on 2.0.0.
# The full size (200 players) is `scripts/cdn-swarm.sh` itself.
#
#   cdn_swarm_test.sh SCRIPTS_DIR BUILD_DIR WORK_DIR
#
# Exit 0 when the swarm passes, 1 when it does not, 77 (skipped) without
# root or without traffic_server, nginx or curl.
set -euo pipefail

scripts=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$3

. "${BASH_SOURCE[0]%/*}/rig_test_lib.sh"
require_root_and_tools traffic_server nginx curl

rm -rf "$work"
mkdir -p "$work"
# The rig's own failure (status 2) is this test's failure too. The players'
# folders go where the rig puts them (memory), and are removed after.
status=0
"$scripts/cdn-swarm.sh" --players 40 --build-dir "$build" --work "$work/run" || status=$?
[ "$status" -eq 0 ] || exit 1
