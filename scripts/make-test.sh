#!/usr/bin/env bash
# What `make test` runs, stage by stage, each one timed. A failing stage ends the run, as make
# would. At the end comes the table of stage times, then the main suite's own closing lines
# again, so the suite's summary still closes the output.
#   scripts/make-test.sh   (MAKE, JOBS and FUZZ_SECONDS come from the Makefile)
set -uo pipefail
cd "$(dirname "$0")/.."
make=${MAKE:-make}
suite_log=$(mktemp)
# The test peers serve the concurrent tests too, so they come up before them, and they are
# stopped at the end, also when a stage fails.
trap 'scripts/stop-test-peers.sh >/dev/null 2>&1; rm -f "$suite_log"' EXIT

names=()
times=()
status=0
stage() {
  local name=$1 start end
  shift
  start=$(date +%s.%N)
  "$@"
  status=$?
  end=$(date +%s.%N)
  names+=("$name")
  times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }')")
  return $status
}

run_stages() {
  stage "install packages" "$make" --no-print-directory deps || return
  stage "test peers" "$make" --no-print-directory peers || return
  stage "ThreadSanitizer build" "$make" --no-print-directory build-tsan || return
  stage "ThreadSanitizer tests" "$make" --no-print-directory run-tsan || return
  stage "fuzz build" "$make" --no-print-directory fuzz || return
  stage "fuzz run" "$make" --no-print-directory run-fuzz || return
  stage "gcc warnings" "$make" --no-print-directory warnings || return
  stage "Debug ASan+UBSan build" "$make" --no-print-directory build || return
  stage "main suite" bash -o pipefail -c "\"$make\" --no-print-directory run-unit 2>&1 | tee \"$suite_log\"" || return
}
run_stages

echo
echo "make test: time per stage"
total=0
for i in "${!names[@]}"; do
  printf '  %-24s %5ss\n' "${names[$i]}" "${times[$i]}"
  total=$((total + times[i]))
done
printf '  %-24s %5ss\n' "total" "$total"
if [ -s "$suite_log" ]; then
  echo
  sed -n '/tests passed, /,$p' "$suite_log"
fi
exit $status
