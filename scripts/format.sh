#!/usr/bin/env bash
# Formats the C++ of src/ tools/ tests/ bench/ fuzz/ with .clang-format, or
# checks that it is formatted.
#
#   scripts/format.sh            rewrites every file that differs
#   scripts/format.sh --check    changes nothing; lists each file that
#                                differs and exits 1 if any does
#   scripts/format.sh [--check] FILE...   only those files
#
# One clang-format version for everyone (the clang 19 of the other checks):
# versions format a few constructs differently, and a check that passes on
# one machine and fails on the next would only teach people to ignore it.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=clang-format-19
folders=(src tools tests bench fuzz)

check=no
if [ "${1:-}" = --check ]; then
  check=yes
  shift
fi
case "${1:-}" in
  -*) echo "usage: scripts/format.sh [--check] [FILE...]" >&2; exit 2 ;;
esac

command -v "$clang_format" >/dev/null ||
  { echo "format.sh: $clang_format not found (scripts/install-deps.sh installs it)" >&2; exit 2; }

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  # The files git knows, and new ones not yet added; never what is under build/.
  mapfile -t listed < <(git ls-files --cached --others --exclude-standard -- "${folders[@]}" |
                          grep -E '\.(cpp|hpp|h|cc)$' | sort -u)
  for f in "${listed[@]}"; do
    [ -f "$f" ] && files+=("$f")  # not one deleted but not yet committed
  done
  [ ${#files[@]} -gt 0 ] || { echo "format.sh: git lists no C++ files here" >&2; exit 2; }
fi

if [ "$check" = no ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r -n 32 -P "$(nproc)" "$clang_format" -i --style=file
  exit 0
fi

# clang-format goes on past the first file that differs and names each
# place; the list of files comes from those messages. Any other failure (a
# file it cannot read, a broken .clang-format) is shown as it is.
status=0
out=$(printf '%s\0' "${files[@]}" |
        xargs -0 -r -n 32 -P "$(nproc)" "$clang_format" --dry-run --Werror --style=file 2>&1) || status=$?
mapfile -t differ < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$out" |
                        sort -u)
if [ $status -ne 0 ] && [ ${#differ[@]} -eq 0 ]; then
  printf '%s\n' "$out" >&2
  echo "format.sh: $clang_format failed" >&2
  exit 2
fi
if [ ${#differ[@]} -gt 0 ]; then
  printf 'not formatted: %s\n' "${differ[@]}" >&2
  echo "format.sh: ${#differ[@]} of ${#files[@]} files differ from .clang-format; scripts/format.sh rewrites them" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files formatted as .clang-format says"
