#!/usr/bin/env bash
# Patched updates against full downloads at 50 Mbit/s: the patch's share of
# the launcher, time to launch, peak memory, and the CPU of the patched
# update against hashing the launcher. Needs root.
#
#   bench/patch.sh [--build-dir DIR] [--pairs N] [--synthetic-mib N]
#                  [--work DIR] [--skip-synthetic] [--jdk-debs DIR]
#
# The benchmark itself is tests/lvrig/patch_bench.py (its docstring says
# what is measured and how).
set -euo pipefail
exec env PYTHONPATH="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../tests${PYTHONPATH:+:$PYTHONPATH}" \
  python3 -m lvrig.patch_bench "$@"
