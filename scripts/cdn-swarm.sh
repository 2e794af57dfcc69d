#!/usr/bin/env bash
# Release day behind a CDN, with many players at once.
#
# An nginx origin (build-server.sh) behind a caching edge (cdn-edge.sh:
# Traffic Server, the manifest kept --manifest-ttl seconds, every other file
# 10 minutes). Each simulated player is one run of the update code without a
# window (the update_once program of a release build) in an install directory
# of its own; some start with nothing installed, the others with release
# 1.0.0 installed.
#
#   1. lv-publish publishes 1.0.0; one player warms the edge up (its install
#      directory is also the copy every "1.0.0 installed" player starts from).
#   2. Swarm 1: --players players, started over --spread seconds. While they
#      run, lv-publish publishes 2.0.0 (--publish-after seconds in).
#   3. Once the edge's manifest time has passed since that publish, swarm 2:
#      as many fresh players again, the same mix, started over the same span.
#
# Reported: the failed updates of each swarm, with each distinct message and
# its count; whether every player ends with a launcher byte-identical to a
# published release; whether every player of swarm 2 is on 2.0.0; the body
# bytes the origin served against those the edge served (their access logs).
# Exits 0 only when no update failed and every check holds, 1 otherwise, 2
# when the rig itself could not run.
#
#   cdn-swarm.sh [--players N] [--old-percent P] [--pad-mib M] [--spread S]
#                [--publish-after S] [--manifest-ttl S] [--file-ttl S] [--build-dir DIR]
#                [--work DIR] [--players-dir DIR] [--fixed-path-only] [--patched] [--keep]
#
#   --players N        players per swarm (default 200)
#   --old-percent P    share of them with 1.0.0 installed (default 50)
#   --pad-mib M        the published launchers are the sample launchers padded
#                      to M MiB (default 4), so downloads take long enough to
#                      overlap the publish
#   --spread S         a swarm's players start evenly over S seconds
#                      (default 8)
#   --publish-after S  2.0.0 is published S seconds into swarm 1 (default 2)
#   --manifest-ttl S   the edge's time for the manifest (default 3)
#   --file-ttl S       the edge's time for every other file (default 600, as
#                      CDNs are set up; a time as short as the manifest's
#                      shows what the run looks like without the stale
#                      launcher)
#   --build-dir DIR    the release build (default build/release); the targets
#                      used are built there when missing
#   --work DIR         where everything goes (default: a new temporary folder,
#                      removed at the end unless --keep)
#   --fixed-path-only  serve the tree without its digest-named launchers (as a
#                      server laid out before them, or uploaded by hand with
#                      only the fixed name): every player falls back to the
#                      fixed name, which shows the stale-launcher failures
#                      digest-named files prevent; the run then passes only
#                      if none shows
#   --patched          2.0.0 is 1.0.0 with 5 % of its blocks rewritten, so
#                      lv-publish writes a patch between them: players with
#                      1.0.0 installed update through it; the run then passes
#                      only if every such player of swarm 2 did, the edge
#                      serving them the patch's bytes alone
#   --players-dir DIR  the players' install folders (default: a new folder in
#                      /dev/shm, as each player would have a disk of its own;
#                      removed at the end unless --keep)
#
# Needs root (Traffic Server hands its files to its own user). Bounded: every
# player is killed after 120 s, and the run holds at most 2000 players a swarm.
#
# The rig itself is tests/lvrig/swarm.py.
set -euo pipefail
exec env PYTHONPATH="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../tests${PYTHONPATH:+:$PYTHONPATH}" \
  python3 -m lvrig.swarm "$@"
