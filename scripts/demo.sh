#!/usr/bin/env bash
# Builds the program and runs it. With no display it runs under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target lv-prelauncher
exec scripts/with-display.sh build/release/src/app/lv-prelauncher "$@"
