#!/usr/bin/env bash
# Renders lumenvale.svg into the PNG sizes the hicolor theme and the window
# use, committed beside it so a build needs no SVG renderer. Run after
# changing the SVG (needs rsvg-convert, Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" --output "lumenvale-$size.png" lumenvale.svg
done
