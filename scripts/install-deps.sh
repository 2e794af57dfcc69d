#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and demo.
# Idempotent: does nothing when all are present. Uses sudo only when not root.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libglfw3-dev libimgui-dev libstb-dev libgl-dev libgl1-mesa-dri
  fonts-dejavu-core
  # tests
  libgtest-dev libcpp-httplib-dev clang-19 libclang-rt-19-dev
  xvfb openbox xdotool x11-utils x11-xserver-utils imagemagick libx11-dev
  strace tinyproxy openssl curl procps psmisc minisign
  # the stand-in build server
  nginx
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
