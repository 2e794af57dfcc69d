#!/usr/bin/env bash
# The demo: builds the pre-launcher against a build server of its own (nginx
# on 127.0.0.1 over HTTPS, certificate from a CA made here), publishes a
# sample launcher with lv-publish and runs the pre-launcher three times:
#   1. first install of launcher 1.0.0,
#   2. update to 2.0.0 after it is published,
#   3. nothing new on the server: the installed launcher starts at once.
# Each time the window downloads, verifies and starts the sample launcher,
# which prints its version, arguments and working directory. With no display
# it runs under Xvfb and saves screenshots of the window in
# build/demo/screenshots/. Everything is written under build/demo/ (the data
# home included); everything started here is stopped again.
#
# Arguments given to this script are passed to the pre-launcher (and so on to
# the launcher), e.g. scripts/demo.sh --profile "two words".
#
# Signed manifests: LV_DEMO_MINISIGN_KEY=FILE signs every release with that
# minisign secret key (lv-publish --minisign-key) and builds the pre-launcher
# with its public key (recreated with minisign -R); LV_DEMO_MINISIGN_KEY=new
# makes a key pair without a password in build/demo/signing/ first. Unset,
# nothing is signed and the program is built without a key.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
demo=$repo/build/demo

# ---- inside the display: run the pre-launcher once, screenshot its window --
if [ "${1:-}" = "--run-in-display" ]; then
  shift
  label=$1
  shots=$2
  own_display=$3
  shift 3
  "$demo/build/src/app/lv-prelauncher" "$@" &
  pid=$!
  n=0
  last=""
  if [ "$own_display" = yes ]; then
    # Screenshots of the window only, every fifth of a second while it runs;
    # repeats of the same picture are dropped.
    while kill -0 "$pid" 2>/dev/null; do
      id=$(xdotool search --onlyvisible --name '^Lumenvale$' 2>/dev/null | head -n 1 || true)
      if [ -n "$id" ]; then
        file=$(printf '%s/%s-%03d.png' "$shots" "$label" "$n")
        # The window may vanish mid-capture (the launcher started), and import
        # can then wait for it forever.
        if timeout 3 import -window "$id" "$file" 2>/dev/null; then
          # A window not yet drawn is one flat colour: not worth keeping.
          if [ "$(identify -format '%k' "$file" 2>/dev/null)" = 1 ]; then
            rm -f "$file"
            sleep 0.05
            continue
          fi
          sum=$(convert "$file" -depth 8 rgb:- 2>/dev/null | md5sum | cut -d' ' -f1)
          if [ "$sum" = "$last" ]; then
            rm -f "$file"
          else
            last=$sum
            n=$((n + 1))
          fi
        fi
      fi
      sleep 0.2
    done
  fi
  rc=0
  wait "$pid" || rc=$?
  echo "  pre-launcher exit status: $rc" >&2
  exit "$rc"
fi

step() { printf '\n=== %s\n' "$*"; }

scripts/install-deps.sh

mkdir -p "$demo"
data=$demo/data
site=$demo/site
server=$demo/server
shots=$demo/screenshots
rm -rf "$data" "$site" "$shots" "$demo/releases" "$server/access.log" "$server/error.log"
mkdir -p "$data" "$site" "$server" "$shots" "$demo/releases"

step "Build server certificates (a CA made on the spot)"
scripts/build-server.sh tls "$demo/tls"
echo "  CA: $demo/tls/ca.pem"

# The origin is compiled into the program, so the port is chosen before the
# build and kept for later runs while it stays free.
port=""
if [ -s "$demo/port" ]; then
  port=$(cat "$demo/port")
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then port=""; fi
fi
[ -n "$port" ] || port=$(scripts/build-server.sh free-port)
echo "$port" >"$demo/port"
url="https://127.0.0.1:$port"

signing_key=${LV_DEMO_MINISIGN_KEY:-}
public_key=""
if [ -n "$signing_key" ]; then
  step "Signing key"
  if [ "$signing_key" = new ]; then
    mkdir -p "$demo/signing"
    rm -f "$demo/signing/studio.key" "$demo/signing/studio.pub"
    minisign -G -W -p "$demo/signing/studio.pub" -s "$demo/signing/studio.key" >/dev/null
    signing_key=$demo/signing/studio.key
    echo "  made a key pair without a password: $signing_key"
  fi
  [ -f "$signing_key" ] || { echo "demo.sh: LV_DEMO_MINISIGN_KEY: no such file: $signing_key" >&2; exit 1; }
  signing_key=$(cd "$(dirname "$signing_key")" && pwd)/$(basename "$signing_key")
  mkdir -p "$demo/signing"
  public_key=$demo/signing/build.pub
  rm -f "$public_key"
  # minisign asks for the key's password here when it has one.
  minisign -R -s "$signing_key" -p "$public_key" >/dev/null
  echo "  releases signed with $signing_key; the program trusts $(tail -n 1 "$public_key")"
fi

step "Build the pre-launcher for $url, lv-publish and the sample launcher"
# The key is given every time (empty for none), so a build folder that was
# once configured with a key does not keep it for an unsigned demo.
cmake -S . -B "$demo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLV_BUILD_TESTS=OFF -DLV_DIST=ON \
  -DBUILD_SERVER_URL="$url" -DBUILD_SERVER_CA_FILE="$demo/tls/ca.pem" \
  -DLAUNCHER_SIGNING_PUBLIC_KEY="$public_key" -DLV_ALLOW_TEST_TRUST=ON >"$demo/configure.log"
cmake --build "$demo/build" -j "$(nproc)" \
  --target lv-prelauncher lv-publish lv-sample-launcher-v1 lv-sample-launcher-v2 >"$demo/build.log" ||
  { tail -n 40 "$demo/build.log" >&2; exit 1; }
echo "  $demo/build/src/app/lv-prelauncher"

publish() {
  local sample=$1 version=$2
  local file=$demo/releases/$version/lv-launcher
  mkdir -p "$(dirname "$file")"
  cp "$demo/build/tools/sample-launcher/lv-sample-launcher-$sample" "$file"
  # Padded with zeros to 6 MiB (the program still runs) so the download is
  # long enough to watch at the server's limited rate.
  truncate -s 6M "$file"
  local sign=()
  [ -z "$signing_key" ] || sign=(--minisign-key "$signing_key")
  "$demo/build/tools/lv-publish/lv-publish" --version "$version" --output "$site" "${sign[@]}" "$file" |
    sed 's/^/  /'
}

stop_server() { scripts/build-server.sh stop --dir "$server"; }
trap stop_server EXIT

step "Publish sample launcher 1.0.0 and start nginx"
publish v1 1.0.0
# 3 MiB/s: the 6 MiB launcher takes about two seconds to arrive.
scripts/build-server.sh start --dir "$server" --root "$site" --tls "$demo/tls" --port "$port" \
  --limit-rate 3m | sed 's/^/  serving on /'

own_display=no
[ -n "${DISPLAY:-}" ] || own_display=yes

run() {
  local label=$1
  shift
  XDG_DATA_HOME=$data LV_SAMPLE_LAUNCHER_REPORT=$demo/launcher-report-$label.txt \
    scripts/with-display.sh "$repo/scripts/demo.sh" --run-in-display "$label" "$shots" "$own_display" "$@" |
    sed 's/^/  | /'
  echo "  installed: $(ls "$data/lumenvale" | tr '\n' ' ')"
  echo "  prelauncher_state.json:"
  sed 's/^/    /' "$data/lumenvale/prelauncher_state.json"
  if [ -n "$signing_key" ]; then
    echo
    echo "  prelauncher_signature_time (newest signing time accepted):"
    sed 's/^/    /' "$data/lumenvale/prelauncher_signature_time"
  fi
  echo
}

step "Run 1: first install (the launcher's own output is marked |)"
run 1-first-install "$@"

step "Publish sample launcher 2.0.0"
publish v2 2.0.0

step "Run 2: update 1.0.0 -> 2.0.0"
run 2-update "$@"

step "Run 3: nothing new on the server"
run 3-current "$@"

step "Requests the server saw"
sed 's/^/  /' "$server/access.log"

if [ "$own_display" = yes ]; then
  step "Screenshots of the window"
  ls "$shots" | sed "s|^|  $shots/|"
  if montage -geometry +4+4 -tile 4x "$shots"/*.png "$demo/screenshots.png" 2>/dev/null; then
    echo "  all in one picture: $demo/screenshots.png"
  fi
fi
echo
echo "Done. Data home: $data"
