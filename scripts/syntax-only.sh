#!/usr/bin/env bash
# The compiler launcher of the warnings build (QV_SYNTAX_ONLY in CMakeLists.txt):
#   syntax-only.sh <compiler> <arguments>       (as compiler and as linker launcher)
# A precompiled header is compiled as it is. Any other unit is checked with -fsyntax-only, which
# reports every diagnostic of the front end (with -Werror, fails on it) and writes no code; its
# dependency file is still written, and an empty object stands in for the one not made, so that
# Ninja rebuilds only what a change touches. A link writes an empty stand-in as well: programs
# some units wait for (their targets' order) are then "built" without code.
set -uo pipefail
out=
compile=0
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -o) out=${args[i + 1]-} ;;
    -c) compile=1 ;;
  esac
done
case "$out" in
  *.gch | *.pch | "") exec "$@" ;;
esac
# A link (no -c): there is no code to link, so the program or library is a stand-in too.
if [ "$compile" -eq 1 ]; then
  "$@" -fsyntax-only || exit
fi
: >"$out"
