#!/usr/bin/env bash
# The shipped program is reproducible: a copy of the same sources, in another
# folder, configured with the same settings and built again (without a
# compiler cache, so every object is compiled anew), gives the same bytes of
# lv-prelauncher and lv-prelauncher.debug as BUILD_DIR holds.
#
#   reproducible.sh BUILD_DIR WORK_DIR
#
# Only the program is built again; the dependency folder is the one BUILD_DIR
# uses (scripts/build-deps.sh builds the same bytes in any folder, which a
# full check with two scripts/dist.sh runs shows).
set -euo pipefail

die() {
  echo "reproducible.sh: $*" >&2
  exit 1
}
[ $# -eq 2 ] || die "usage: reproducible.sh BUILD_DIR WORK_DIR"
build=$(cd "$1" && pwd)
work=$2

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
source_dir=$(cache CMAKE_HOME_DIRECTORY)
[ -n "$source_dir" ] || die "$build is not a configured build folder"
[ "$(cache LV_DIST)" = ON ] || die "$build is no LV_DIST build"
read -r label commit <"$build/build-id" || die "no $build/build-id: build lv-prelauncher first"
# A first build made through a compiler cache is not the plain build this
# compares with: ccache's base_dir rewrites include paths to relative ones
# that the prefix maps do not all cover, so the bytes differ for that reason
# alone. Two plain builds (CI, scripts/dist.sh) are what must agree.
if [ -n "$(cache CMAKE_CXX_COMPILER_LAUNCHER)$(cache CMAKE_C_COMPILER_LAUNCHER)" ]; then
  echo "reproducible.sh: $build was built through a compiler launcher; configure it without one" >&2
  exit 77
fi
first=$build/src/app/lv-prelauncher
[ -f "$first" ] && [ -f "$first.debug" ] || die "no $first: build lv-prelauncher first"

rm -rf "$work"
mkdir -p "$work/sources"
# The files of the tree as git sees them (committed or not, nothing ignored):
# no build folder, no git metadata, so the commit comes from the first build.
git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
  (cd "$source_dir" && xargs -0 tar --no-recursion -cf - --) | tar -C "$work/sources" -xf -

settings=()
for name in CMAKE_BUILD_TYPE CMAKE_C_COMPILER CMAKE_CXX_COMPILER BUILD_SERVER_URL BUILD_SERVER_CA_FILE \
  LAUNCHER_SIGNING_PUBLIC_KEY LV_APP_ID LV_DEPS_DIR LV_BUILD_WINDOW LV_SANITIZE CMAKE_C_FLAGS CMAKE_CXX_FLAGS; do
  settings+=("-D$name=$(cache "$name")")
done
started=$SECONDS
(
  unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
  export CCACHE_DISABLE=1
  cmake -S "$work/sources" -B "$work/build" -DLV_DIST=ON -DLV_BUILD_TESTS=OFF "${settings[@]}" \
    -DLV_BUILD_COMMIT="$commit" -DLV_RELEASE_LABEL="$label" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
  cmake --build "$work/build" -j "${LV_REPRODUCIBLE_JOBS:-2}" --target lv-prelauncher >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log" >&2; exit 1; }
)
echo "built again in $((SECONDS - started)) s"

second=$work/build/src/app/lv-prelauncher
status=0
for suffix in "" .debug; do
  if cmp -s "$first$suffix" "$second$suffix"; then
    echo "same:   $(sha256sum "$first$suffix" | cut -d' ' -f1)  lv-prelauncher$suffix"
  else
    status=1
    echo "DIFFER: lv-prelauncher$suffix"
    echo "  $(sha256sum "$first$suffix")"
    echo "  $(sha256sum "$second$suffix")"
    # What usually differs: a folder's name written into the file.
    diff <(strings -a "$first$suffix") <(strings -a "$second$suffix") | head -n 20 | sed 's/^/  /' || true
  fi
done
[ $status -eq 0 ] && rm -rf "$work"
exit $status
