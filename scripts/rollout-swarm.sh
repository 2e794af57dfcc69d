#!/usr/bin/env bash
# A staged rollout behind a CDN, with 1,000 players.
#
# An nginx origin serving the tree lv-publish writes, behind a caching edge
# (Traffic Server, the manifest kept --manifest-ttl seconds, every other
# file 10 minutes). Releases are signed and every player checks signatures.
# Each simulated player is one run of the update code without a window
# (update_once of a release build) in an install directory of its own, all
# with 1.0.0 installed.
#
#   1. lv-publish publishes 1.0.0; one player warms the edge up.
#   2. 2.0.0 is staged at 10 %, promoted to 50 %, halted, completed, and
#      rolled back (lv-publish --rollout 10, promote 50, halt, complete,
#      rollback). After each step, once the edge's manifest time has passed,
#      every player starts once (every tenth sits out the completion).
#
# Checked after each step, from each player's id file and the bucket rule
# (lvrig.rollout.bucket): at 10 % and 50 % exactly the players whose bucket
# is below the share hold 2.0.0 and log "staged 2.0.0 at P %: taken", and
# that share is within 3 points of the target; no player moves back on the
# raise; after the halt and the rollback every player holds 1.0.0's bytes,
# after the completion every player who started holds 2.0.0; the players
# who sat out the completion find 1.0.0 current after the rollback; no
# update fails. Exits 0 only then, 1 otherwise, 2 when the rig could not run.
#
#   rollout-swarm.sh [--players N] [--pad-mib M] [--manifest-ttl S]
#                    [--concurrency C] [--no-share-check] [--build-dir DIR]
#                    [--work DIR] [--players-dir DIR] [--keep]
#
#   --players N        players (default 1000)
#   --pad-mib M        the releases are the sample launchers padded to M MiB
#                      (default 2)
#   --manifest-ttl S   the edge's time for the manifest (default 3)
#   --concurrency C    players running at once (default 48)
#   --no-share-check   check the exact set of players only, not the share
#                      (a small --players has too few to land near it)
#   --build-dir DIR    the release build with update_once, lv-publish and the
#                      sample launchers built (default build/release)
#   --work DIR         where everything goes (default: a new temporary
#                      folder, removed at the end unless --keep)
#   --players-dir DIR  the players' install folders (default: a new folder in
#                      /dev/shm, removed at the end unless --keep)
#
# Needs root (Traffic Server hands its files to its own user) and minisign.
# The reduced form in the test command is tests/cdn/rollout_swarm_test.py; the
# rig itself is tests/lvrig/rollout.py.
set -euo pipefail
exec env PYTHONPATH="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../tests${PYTHONPATH:+:$PYTHONPATH}" \
  python3 -m lvrig.rollout "$@"
