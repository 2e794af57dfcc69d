#!/usr/bin/env bash
# Makes a release from a fresh configuration, so nothing of an earlier build
# (a test server, CA or signing key left in a CMake cache) can reach it:
#
#   scripts/dist.sh -DBUILD_SERVER_URL=https://builds.example.com -DBUILD_SERVER_CA_FILE= \
#                   [-DLAUNCHER_SIGNING_PUBLIC_KEY=studio.pub] [-DLV_APP_ID=com.example.Game]
#
# Every setting that decides what players trust is given on the command line
# each time: build/dist is removed and configured anew. It installs only the
# packages a build needs, builds the program and lv-publish, and writes to
# build/dist/release/
#   lv-prelauncher-VERSION-linux-x86_64.tar.gz  the install tree
#   lv-prelauncher-VERSION-linux-x86_64.debug   the program's debug information
# (scripts/release-tarball.sh). build/dist/tools/lv-publish/lv-publish is the
# studio's release tool (it runs `minisign` from PATH to sign). It ends by
# printing what the program trusts and needs. The first run also builds GLFW
# and libcurl from Debian's source packages (a few minutes, kept in
# build/deps, or LV_DEPS_DIR, for every later build).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --build-only
build=build/dist
rm -rf "$build"
deps=()
[ -z "${LV_DEPS_DIR:-}" ] || deps=(-DLV_DEPS_DIR="$LV_DEPS_DIR")
cmake --preset dist "${deps[@]}" "$@" >/dev/null
cmake --build "$build" -j "${LV_JOBS:-$(nproc)}" --target lv-prelauncher lv-publish third_party_notices
mapfile -t made < <(scripts/release-tarball.sh "$build" "$build/release")
tarball=${made[0]} debug=${made[1]}

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
binary=$build/src/app/lv-prelauncher

echo
echo "Release $(cache CMAKE_PROJECT_VERSION) of lv-prelauncher, app id $(cache LV_APP_ID)"
echo "  server:       $(cache BUILD_SERVER_URL)"
ca=$(cache BUILD_SERVER_CA_FILE)
if [ -z "$ca" ]; then
  echo "  trusts:       the system's roots"
else
  # Each certificate of the bundle compiled in.
  awk -v dir="$(mktemp -d)" '/-----BEGIN CERTIFICATE-----/ { n++; f = dir "/" n ".pem" } f { print > f }
    /-----END CERTIFICATE-----/ { close(f); f = "" } END { print dir }' "$ca" | tail -n 1 | {
    read -r dir
    for pem in "$dir"/*.pem; do
      echo "  trusts:       $(openssl x509 -in "$pem" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')"
      echo "                SHA-256 $(openssl x509 -in "$pem" -noout -fingerprint -sha256 | sed 's/^.*=//')"
    done
    rm -rf "$dir"
  }
fi
# The key lines compiled in (the generated header); minisign's key id is
# bytes 2..9 of the key, printed as a little-endian number.
keys=$(grep -o '"RW[A-Za-z0-9+/]*"' "$build/generated/app/signing_key.hpp" | tr -d '"' || true)
if [ -z "$keys" ]; then
  echo "  signing keys: unsigned (manifests are not checked)"
else
  for line in $keys; do
    id=$(printf '%s' "$line" | base64 -d | od -An -v -tx1 -j2 -N8 | tr -s ' \n' ' ' |
      awk '{ for (i = NF; i >= 1; i--) printf "%s", toupper($i); print "" }' | sed 's/^0*//')
    echo "  signing key:  $id"
  done
fi
echo "  needs glibc:  $(objdump -T "$binary" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)"
readelf --dynamic "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/  needs:        \1/p'
echo "  program:      $(stat -c %s "$binary") bytes"
echo "  tarball:      $tarball ($(stat -c %s "$tarball") bytes)"
echo "  debug file:   $debug ($(stat -c %s "$debug") bytes)"
echo "  lv-publish:   $build/tools/lv-publish/lv-publish"
