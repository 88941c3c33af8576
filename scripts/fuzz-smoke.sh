#!/usr/bin/env bash
# Runs every libFuzzer program of a build (BUILD_DIR/fuzzers, see `make fuzz`), from its corpus,
# within one time budget.
#   scripts/fuzz-smoke.sh BUILD_DIR TOTAL_SECONDS [JOBS]
# The budget is shared: up to JOBS targets run at once, in as many rounds as the targets need,
# and each gets TOTAL_SECONDS divided by the rounds, but never less than FUZZ_MIN_SECONDS (2).
# Adding a target shortens the others' share instead of adding minutes.
set -euo pipefail
build=$1
total=${2:-120}
jobs=${3:-$(nproc)}
floor=${FUZZ_MIN_SECONDS:-2}

mapfile -t targets < <(find "$build/fuzzers" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x 2>/dev/null | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no libFuzzer programs in $build/fuzzers (make fuzz)" >&2
  exit 1
fi
# Up to JOBS targets run side by side, in rounds; the rounds together take the budget.
rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
share=$(( total / rounds ))
[ "$share" -lt "$floor" ] && share=$floor
echo "fuzz: ${#targets[@]} targets, ${share}s each, $jobs at once"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_one() {
  local exe=$1 name corpus seeds
  name=$(basename "$exe")
  corpus="$work/$name"
  mkdir -p "$corpus"
  seeds=$(find . -path "*/tests/*/corpus/${name#fuzz_}" -type d -not -path './build*' | head -n 1)
  if [ -n "$seeds" ]; then cp -r "$seeds"/. "$corpus"/ 2>/dev/null || true; fi
  if "$exe" -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 "$corpus" >"$corpus.log" 2>&1; then
    echo "fuzz: $name ran ${share}s without a finding"
  else
    echo "fuzz: $name FAILED"
    tail -n 40 "$corpus.log"
    return 1
  fi
}

status=0
running=0
for exe in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$exe" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
