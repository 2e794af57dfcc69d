#!/usr/bin/env bash
# Packs a built LV_DIST tree as the release: OUT_DIR gets
#   lv-prelauncher-VERSION-linux-x86_64.tar.gz  the install tree (bin/,
#       share/: the program, desktop entry, icons, metainfo, licence and
#       notices), to unpack into a prefix such as ~/.local or /usr/local;
#   lv-prelauncher-VERSION-linux-x86_64.debug   the program's debug
#       information, which the shipped program names by its build id and by
#       a debuglink to this file's name, for crash reports.
#
#   release-tarball.sh BUILD_DIR OUT_DIR
#
# Prints the two paths. The archive is the same bytes for the same tree
# (sorted names, no owners, one time stamp: the last commit's).
set -euo pipefail

die() {
  echo "release-tarball.sh: $*" >&2
  exit 1
}
[ $# -eq 2 ] || die "usage: release-tarball.sh BUILD_DIR OUT_DIR"
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || die "$build is not a configured build folder"
name=lv-prelauncher-$version-linux-x86_64
debug=$build/src/app/lv-prelauncher.debug
[ -f "$debug" ] || die "no $debug: build lv-prelauncher with LV_DIST=ON first"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/tree" >"$stage/install.log" ||
  { cat "$stage/install.log" >&2; die "cmake --install failed"; }

# The debug file under its release name, and the debuglink renamed to match
# (the link holds the file's name and checksum; the contents are the same).
cp "$debug" "$out/$name.debug"
objcopy --remove-section=.gnu_debuglink --add-gnu-debuglink="$out/$name.debug" "$stage/tree/bin/lv-prelauncher"

mtime=$(git -C "$repo" log -1 --format=%ct 2>/dev/null || echo 0)
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" --mode='u+w,go-w' \
  -C "$stage/tree" -cf - . | gzip -n -9 >"$out/$name.tar.gz"
echo "$out/$name.tar.gz"
echo "$out/$name.debug"
