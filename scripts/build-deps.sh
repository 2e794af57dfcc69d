#!/usr/bin/env bash
# Builds the libraries the program links statically that Debian 12 does not
# ship in a usable static form, from Debian's own source packages (apt
# verifies them against the archive's signatures):
#   glfw  GLFW 3.4 from trixie: X11 and Wayland in one library, loading the
#         display and GL libraries itself with dlopen. Every build uses it.
#   curl  a minimal libcurl from bookworm's curl (the version apt installs
#         here): HTTP and HTTPS with OpenSSL, threaded resolver, proxies and
#         nothing else, so it pulls in no library beyond OpenSSL and libc.
#         Only the self-contained release build needs it.
#
#   build-deps.sh DEPS_DIR glfw|curl...
#
# Each library lands in DEPS_DIR/NAME (include/, lib/) and is built once: a
# later call finds DEPS_DIR/NAME/lv-stamp naming the same source version and
# recipe and returns at once. The sources need the deb-src entries that
# scripts/install-deps.sh writes.
set -euo pipefail

die() {
  echo "build-deps.sh: $*" >&2
  exit 1
}

[ $# -ge 2 ] || die "usage: build-deps.sh DEPS_DIR glfw|curl..."
deps=$1
shift
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)
jobs=${LV_DEPS_JOBS:-$(nproc)}
# Paths of the folder the libraries are built in are written into them
# (__FILE__ in libcurl's messages, debug information): named as "lv-deps"
# instead, so two folders build the same bytes.
prefix_map="-ffile-prefix-map=$deps=lv-deps"
# A change to this script (flags, options) is a new recipe: rebuild.
recipe=$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-16)

# One build at a time per folder, should two build trees configure at once.
exec 9>"$deps/.lock"
flock 9

# fetch SOURCE_PACKAGE VERSION_SPEC: downloads and unpacks the source package
# under DEPS_DIR/src (apt-get source checks the files against the signed
# index; dpkg-source applies Debian's patches). Prints the unpacked folder.
fetch() {
  local package=$1 spec=$2
  local work=$deps/src/$package
  rm -rf "$work"
  mkdir -p "$work"
  if ! (cd "$work" && apt-get source -q "$package$spec" >"$work/fetch.log" 2>&1); then
    cat "$work/fetch.log" >&2
    die "apt-get source $package$spec failed (run scripts/install-deps.sh for the deb-src entries)"
  fi
  local dir
  dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1)
  [ -n "$dir" ] || die "apt-get source $package$spec unpacked nothing"
  echo "$dir"
}

# Version of SOURCE_PACKAGE in SUITE's source index.
source_version() {
  local package=$1 suite=$2
  apt-get source --print-uris -q "$package/$suite" 2>/dev/null |
    sed -n "s/.*'[^']*\/${package}_\([^']*\)\.dsc'.*/\1/p" | head -n 1
}

up_to_date() {
  local name=$1 wanted=$2
  [ -f "$deps/$name/lv-stamp" ] && [ "$(cat "$deps/$name/lv-stamp")" = "$wanted" ]
}

build_glfw() {
  local version
  version=$(source_version glfw3 trixie)
  [ -n "$version" ] || die "no glfw3 source package in trixie (run scripts/install-deps.sh)"
  local stamp="glfw3 $version recipe $recipe"
  up_to_date glfw "$stamp" && return 0
  echo "build-deps.sh: building GLFW $version (static, X11 + Wayland)" >&2
  local started=$SECONDS src
  src=$(fetch glfw3 "/trixie")
  rm -rf "$deps/glfw" "$deps/build/glfw"
  mkdir -p "$deps/build"
  # _DEFAULT_SOURCE as Debian's own build sets it; position-independent code
  # because the program is a PIE.
  cmake -S "$src" -B "$deps/build/glfw" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps/glfw" \
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_C_FLAGS="-D_DEFAULT_SOURCE $prefix_map" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DBUILD_SHARED_LIBS=OFF -DGLFW_BUILD_X11=ON -DGLFW_BUILD_WAYLAND=ON \
    -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF \
    >"$deps/build/glfw.log" 2>&1 || { cat "$deps/build/glfw.log" >&2; die "GLFW configure failed"; }
  cmake --build "$deps/build/glfw" -j "$jobs" >>"$deps/build/glfw.log" 2>&1 &&
    cmake --install "$deps/build/glfw" >>"$deps/build/glfw.log" 2>&1 ||
    { tail -n 50 "$deps/build/glfw.log" >&2; die "GLFW build failed"; }
  echo "$stamp" >"$deps/glfw/lv-stamp"
  echo "build-deps.sh: GLFW built in $((SECONDS - started)) s" >&2
}

build_curl() {
  # The version apt installs here as libcurl4, so the release build and the
  # development builds (Debian's shared libcurl) run the same curl.
  local version
  version=$(apt-cache policy libcurl4 | sed -n 's/^ *Candidate: *//p')
  [ -n "$version" ] && [ "$version" != "(none)" ] || die "apt knows no libcurl4 version"
  local stamp="curl $version recipe $recipe"
  up_to_date curl "$stamp" && return 0
  echo "build-deps.sh: building libcurl $version (static, HTTP/HTTPS only)" >&2
  local started=$SECONDS src
  src=$(fetch curl "=$version")
  rm -rf "$deps/curl" "$deps/build/curl"
  mkdir -p "$deps/build/curl"
  # Everything a build server reached over HTTPS (maybe through a proxy) does
  # not need is left out, and with it every library besides OpenSSL. The CA
  # defaults are Debian's own, as in the system libcurl; the program sets its
  # trust explicitly anyway.
  (
    cd "$deps/build/curl"
    "$src/configure" --prefix="$deps/curl" --libdir="$deps/curl/lib" CPPFLAGS="$prefix_map" \
      --disable-shared --enable-static --with-pic \
      --with-openssl --enable-threaded-resolver --enable-proxy --enable-http \
      --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
      --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
      --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
      --disable-gopher --disable-mqtt --disable-manual --disable-docs --disable-ntlm-wb \
      --disable-unix-sockets --disable-alt-svc --disable-hsts --disable-cookies --disable-doh \
      --disable-netrc --disable-aws --disable-dateparse --disable-progress-meter \
      --without-zlib --without-brotli --without-zstd --without-nghttp2 --without-ngtcp2 \
      --without-nghttp3 --without-quiche --without-libidn2 --without-libpsl --without-librtmp \
      --without-libssh2 --without-libssh --without-wolfssh --without-libgsasl --without-gssapi \
      --without-hyper
    make -j "$jobs" -C lib
    make -C lib install
    make -C include install
  ) >"$deps/build/curl.log" 2>&1 || { tail -n 50 "$deps/build/curl.log" >&2; die "libcurl build failed"; }
  echo "$stamp" >"$deps/curl/lv-stamp"
  echo "build-deps.sh: libcurl built in $((SECONDS - started)) s" >&2
}

for name in "$@"; do
  case "$name" in
    glfw) build_glfw ;;
    curl) build_curl ;;
    *) die "unknown library: $name" ;;
  esac
done
