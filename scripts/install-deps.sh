#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and demo,
# and makes the source packages of GLFW and curl reachable for
# scripts/build-deps.sh. Idempotent: does nothing when all is in place. Uses
# sudo only when not root.
#
#   install-deps.sh               everything: build, tests, demo
#   install-deps.sh --build-only  what building the program and lv-publish
#                                 needs (scripts/dist.sh), nothing of the tests
set -euo pipefail

build_only=0
case "${1:-}" in
  "") ;;
  --build-only) build_only=1 ;;
  *) echo "usage: install-deps.sh [--build-only]" >&2; exit 2 ;;
esac

build_packages=(
  build-essential cmake pkg-config git
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libimgui-dev libstb-dev libgl-dev
  fonts-dejavu-core
  # GLFW and curl built from Debian's source packages (scripts/build-deps.sh):
  # apt's source download, and the headers GLFW compiles against (it loads
  # the libraries themselves at run time)
  dpkg-dev
  libwayland-dev libwayland-bin libxkbcommon-dev
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxi-dev libxext-dev
  # the release's debug file and summary (objcopy, readelf), its CA summary
  binutils openssl
)
packages=(
  "${build_packages[@]}"
  libgl1-mesa-dri
  # the checks of the installed desktop entry and AppStream metainfo
  desktop-file-utils appstream
  # tests
  libgtest-dev libcpp-httplib-dev clang-19 libclang-rt-19-dev
  # the checks of the code itself: the formatter, clang-tidy (and its
  # parallel runner), and the layering check of every #include
  clang-format-19 clang-tidy-19 python3
  xvfb openbox xdotool x11-utils x11-xserver-utils imagemagick
  # the Wayland window tests: a headless compositor, its screenshots, and the
  # decorations plugin GLFW loads when present
  sway grim libdecor-0-0 libdecor-0-plugin-1-cairo
  strace tinyproxy openssl curl procps psmisc util-linux binutils minisign
  # the stand-in build server, and its WebDAV side (PROPFIND) that
  # `lv-publish upload` sends releases to through rclone in the tests
  nginx libnginx-mod-http-dav-ext rclone
  # a caching edge in front of it, as a CDN (scripts/cdn-edge.sh), and the
  # kernel's packet filter that cuts connections mid-download
  # (scripts/cut-net.sh)
  trafficserver iptables
  # an ext4 image with one-second timestamps for the digest record's test
  # (mkfs.ext4 -I 128, loop-mounted)
  e2fsprogs mount
)
if [ $build_only -eq 1 ]; then
  packages=("${build_packages[@]}")
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

# deb-src entries for the Debian archives this machine already uses, plus the
# next release's suite (trixie) on the main archive, for source packages only.
# The URIs come from apt's own view of its configuration, so whatever mirror
# or proxy the machine is set up with is the one used.
src_list=/etc/apt/sources.list.d/lv-prelauncher-src.sources
src_pin=/etc/apt/preferences.d/lv-prelauncher-trixie
source_entries() {
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  local uri codename main_uri=""
  while read -r uri codename; do
    case "$codename" in
      bookworm) main_uri=$uri ;;
    esac
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n\n' \
      "$uri" "$codename" "$keyring"
  done < <(apt-get indextargets --format '$(REPO_URI) $(CODENAME)' 'Origin: Debian' 'Created-By: Packages' \
             'Codename: bookworm' 2>/dev/null
           apt-get indextargets --format '$(REPO_URI) $(CODENAME)' 'Origin: Debian' 'Created-By: Packages' \
             'Codename: bookworm-updates' 2>/dev/null
           apt-get indextargets --format '$(REPO_URI) $(CODENAME)' 'Origin: Debian' 'Created-By: Packages' \
             'Codename: bookworm-security' 2>/dev/null)
  if [ -z "$main_uri" ]; then
    echo "install-deps.sh: no Debian bookworm archive is configured in apt's sources" >&2
    return 1
  fi
  printf 'Types: deb-src\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: %s\n' "$main_uri" "$keyring"
}

# The trixie entry is for source packages only; should anyone add binaries of
# it, none of them is ever installed on this bookworm machine.
pin_text='Package: *
Pin: release n=trixie
Pin-Priority: -1'

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The archives' origins are known once apt has read their Release files: on a
# machine that never ran apt-get update, do that first.
if ! entries=$(source_entries 2>/dev/null); then
  "${sudo[@]}" apt-get update -q
  entries=$(source_entries)
fi
need_update=0
if [ "$(cat "$src_list" 2>/dev/null)" != "$entries" ] || [ "$(cat "$src_pin" 2>/dev/null)" != "$pin_text" ]; then
  echo "Writing $src_list and $src_pin" >&2
  printf '%s\n' "$entries" | "${sudo[@]}" tee "$src_list" >/dev/null
  printf '%s\n' "$pin_text" | "${sudo[@]}" tee "$src_pin" >/dev/null
  need_update=1
fi

if [ ${#missing[@]} -eq 0 ] && [ $need_update -eq 0 ]; then
  exit 0
fi
"${sudo[@]}" apt-get update -q
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
