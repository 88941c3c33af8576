#!/usr/bin/env bash
# The units gcc's warnings pass checks (`make warnings`, scripts/syntax-only.sh):
#   warnings-units.sh <warnings build folder> [<ThreadSanitizer build folder>]
# Every unit of every target in the warnings build. Where the ThreadSanitizer build is named (as
# `make test` does, which builds it too, with gcc and -Werror), the units that build compiles are
# left out: each of them, the same sources in the same unit under the same warnings, has then
# been checked there already. A unity unit is left out only where both folders gave it the same
# sources.
set -euo pipefail
build=$1
tsan=${2-}
units=$(cd "$build" && ninja -t targets all | sed -n 's/: CXX_COMPILER__.*//p')
if [ -z "$tsan" ]; then
  printf '%s\n' "$units"
  exit 0
fi
declare -A checked
for object in $(cd "$tsan" && ninja -t inputs qv_mt_tests | grep '\.o$'); do
  checked[$object]=1
done
for unit in $units; do
  if [ -n "${checked[$unit]-}" ]; then
    case $unit in
      */Unity/*) cmp -s "$build/${unit%.o}" "$tsan/${unit%.o}" && continue ;;
      *) continue ;;
    esac
  fi
  printf '%s\n' "$unit"
done
