# What the rig tests share, sourced by each: they need root and their tools
# (without them they skip, status 77), and they count failures with `fail`
# rather than stop at the first, ending with status 1 when there was one.

# Skips the test unless it runs as root with every tool named on PATH.
require_root_and_tools() {
  [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
  done
}

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
