#!/usr/bin/env bash
# Makes the release binary, build/dist/src/app/lv-prelauncher: one stripped
# file that needs only glibc 2.34 or later (libc, libm, libgcc_s) and an X11
# or Wayland session with OpenGL. Arguments go to CMake, for the build server
# and its CA:
#   scripts/dist.sh -DBUILD_SERVER_URL=https://builds.example.com -DBUILD_SERVER_CA_FILE=
# The first run also builds GLFW and libcurl from Debian's source packages
# (a few minutes, kept in build/deps for every later build).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset dist "$@" >/dev/null
cmake --build --preset dist -j "$(nproc)"

binary=build/dist/src/app/lv-prelauncher
echo "$binary: $(stat -c %s "$binary") bytes"
readelf --dynamic "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/  needs \1/p'
echo "  glibc symbols up to $(objdump -T "$binary" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)"
