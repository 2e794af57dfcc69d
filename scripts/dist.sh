#!/usr/bin/env bash
# Makes a release from a fresh configuration, so nothing of an earlier build
# (a test server, CA or signing key left in a CMake cache) can reach it:
#
#   scripts/dist.sh -DBUILD_SERVER_URL=https://builds.example.com -DBUILD_SERVER_CA_FILE= \
#                   [-DLAUNCHER_SIGNING_PUBLIC_KEY=studio.pub] [-DLV_APP_ID=com.example.Game] \
#                   [-DLV_RELEASE_LABEL=2027.1]
#
# Every setting that decides what players trust is given on the command line
# each time: build/dist is removed and configured anew, and the server URL
# and the CA choice (an empty BUILD_SERVER_CA_FILE = the system's roots) must
# both be given, or nothing is built. A tree trusting a test CA or an example
# server is refused when packed (LV_ALLOW_TEST_TRUST=ON lets it through, for
# tests). It installs only the packages a build needs, builds the program and
# lv-publish, and writes to build/dist/release/
#   lv-prelauncher-VERSION-LABEL-linux-x86_64.tar.gz  the install tree
#   lv-prelauncher-VERSION-LABEL-linux-x86_64.debug   the program's debug information
# (scripts/release-tarball.sh); LABEL is LV_RELEASE_LABEL, by default the
# commit's short hash. build/dist/tools/lv-publish/lv-publish is the
# studio's release tool (it runs `minisign` from PATH to sign). It ends by
# printing what the program trusts and needs, and the SHA-256 of what it
# made. The same commit and settings give the same bytes in any folder, at
# any time (SOURCE_DATE_EPOCH is the commit's time unless set). The first
# run also builds GLFW and libcurl from Debian's source packages (a few
# minutes, kept in build/deps, or LV_DEPS_DIR, for every later build).
set -euo pipefail
cd "$(dirname "$0")/.."

die() {
  echo "dist.sh: $*" >&2
  exit 2
}
# -DNAME=VALUE or -D NAME=VALUE, with or without a :TYPE.
given() {
  local name=$1 previous="" arg
  for arg in "${@:2}"; do
    [ "$previous" = -D ] && arg="-D$arg"
    case "$arg" in
      "-D$name="* | "-D$name:"*=*) return 0 ;;
    esac
    previous=$arg
  done
  return 1
}
given BUILD_SERVER_URL "$@" ||
  die "give the build server: -DBUILD_SERVER_URL=https://builds.example.com"
given BUILD_SERVER_CA_FILE "$@" ||
  die "give the CA choice: -DBUILD_SERVER_CA_FILE=/path/to/ca.pem, or -DBUILD_SERVER_CA_FILE= for the system's roots"

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
scripts/install-deps.sh --build-only
build=build/dist
rm -rf "$build"
deps=()
[ -z "${LV_DEPS_DIR:-}" ] || deps=(-DLV_DEPS_DIR="$LV_DEPS_DIR")
cmake --preset dist "${deps[@]}" "$@" >/dev/null
cmake --build "$build" -j "${LV_JOBS:-$(nproc)}" --target lv-prelauncher lv-publish third_party_notices
made=$(scripts/release-tarball.sh "$build" "$build/release")
tarball=$(sed -n 1p <<<"$made") debug=$(sed -n 2p <<<"$made")

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
binary=$build/src/app/lv-prelauncher
read -r label commit <"$build/build-id"

echo
echo "Release $(cache CMAKE_PROJECT_VERSION) of lv-prelauncher, app id $(cache LV_APP_ID)"
echo "  build:        $label (commit $commit)"
cat "$build/trust-summary.txt"
echo "  needs glibc:  $(objdump -T "$binary" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)"
readelf --dynamic "$binary" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/  needs:        \1/p'
echo "  program:      $(stat -c %s "$binary") bytes"
echo "  tarball:      $tarball ($(stat -c %s "$tarball") bytes)"
echo "  debug file:   $debug ($(stat -c %s "$debug") bytes)"
echo "  lv-publish:   $build/tools/lv-publish/lv-publish"
echo "SHA-256:"
(cd "$(dirname "$tarball")" && sha256sum "$(basename "$tarball")" "$(basename "$debug")") | sed 's/^/  /'
echo "  $(tar -xzOf "$tarball" bin/lv-prelauncher | sha256sum | cut -d' ' -f1)  bin/lv-prelauncher in the tarball"
