#!/usr/bin/env bash
# Runs every libFuzzer target found in a fuzz build for a few seconds each, from its corpus.
#   scripts/fuzz-smoke.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=${2:-10}
status=0
while IFS= read -r exe; do
  name=$(basename "$exe")
  corpus=$(mktemp -d)
  seeds=$(find . -path "*/tests/*/corpus/${name#fuzz_}" -type d -not -path './build*' | head -n 1)
  if [ -n "$seeds" ]; then cp -r "$seeds"/. "$corpus"/ 2>/dev/null || true; fi
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 "$corpus" >"$corpus.log" 2>&1; then
    echo "fuzz: $name ran ${seconds}s without a finding"
  else
    echo "fuzz: $name FAILED"; tail -n 40 "$corpus.log"; status=1
  fi
  rm -rf "$corpus" "$corpus.log"
done < <(find "$build" -type f -name 'fuzz_*' -perm -u+x | sort)
exit $status
