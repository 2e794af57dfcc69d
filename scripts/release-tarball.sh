#!/usr/bin/env bash
# Packs a built LV_DIST tree as the release: OUT_DIR gets
#   lv-prelauncher-VERSION-LABEL-linux-x86_64.tar.gz  the install tree (bin/,
#       share/: the program, desktop entry, icons, metainfo, licence and
#       notices), to unpack into a prefix such as ~/.local or /usr/local;
#   lv-prelauncher-VERSION-LABEL-linux-x86_64.debug   the program's debug
#       information, which the shipped program names by its build id and by
#       a debuglink to this file's name, for crash reports.
# LABEL is the build's release label (LV_RELEASE_LABEL, by default the
# commit's short hash).
#
#   release-tarball.sh BUILD_DIR OUT_DIR
#
# Prints the two paths. It refuses, as `cmake --install` does, a tree that
# trusts a test CA or an example server (unless LV_ALLOW_TEST_TRUST allows
# it), and a debug file without debug information.
#
# The same tree gives the same bytes: the archive holds only files, in name
# order, owned by 0:0, with modes 0755 (the program) and 0644, all with one
# time stamp: SOURCE_DATE_EPOCH, by default the last commit's time. It holds
# no folders, so unpacking it changes no existing folder's mode or owner (a
# player's 0700 ~/.local stays 0700); missing folders are made as tar makes
# them, by the player's umask.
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
debug=$build/src/app/lv-prelauncher.debug
[ -f "$debug" ] || die "no $debug: build lv-prelauncher with LV_DIST=ON first"
[ -s "$build/build-id" ] || die "no $build/build-id: build lv-prelauncher first"
read -r label commit <"$build/build-id"
name=lv-prelauncher-$version-$label-linux-x86_64

# Crash reports need the debug information; a build type that dropped it
# would ship a debug file with nothing in it. (readelf warns that the debug
# file's .interp holds no bytes, which is what a debug file is: not shown.)
sections=$(readelf --section-headers --wide "$debug" 2> >(grep -v 'Unable to find program interpreter name' >&2))
grep -q ' \.debug_info ' <<<"$sections" ||
  die "$debug holds no debug information (.debug_info); build with LV_DIST=ON, which compiles with -g"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/tree" >"$stage/install.log" 2>&1 ||
  { cat "$stage/install.log" >&2; die "cmake --install failed"; }

# The install wrote Exec with the stage's path; the tarball cannot know where
# it will be unpacked, so its entry names the program on PATH.
sed -i 's|^Exec=.*$|Exec=lv-prelauncher|' "$stage"/tree/share/applications/*.desktop

# The debug file under its release name, and the debuglink renamed to match
# (the link holds the file's name and checksum; the contents are the same).
cp "$debug" "$out/$name.debug"
objcopy --remove-section=.gnu_debuglink --add-gnu-debuglink="$out/$name.debug" "$stage/tree/bin/lv-prelauncher"

mtime=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null || echo 0)}
find "$stage/tree" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/tree/bin/lv-prelauncher"
(cd "$stage/tree" && find . -type f -printf '%P\n' | LC_ALL=C sort) >"$stage/files"
tar --format=gnu --no-recursion --owner=0 --group=0 --numeric-owner --mtime="@$mtime" \
  -C "$stage/tree" -cf - -T "$stage/files" | gzip -n -9 >"$out/$name.tar.gz"
echo "$out/$name.tar.gz"
echo "$out/$name.debug"
