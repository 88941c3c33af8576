#!/usr/bin/env bash
# What `make test` runs, stage by stage, each one timed. A failing stage ends the run, as make
# would. At the end comes the table of stage times, then the main suite's own closing lines
# again, so the suite's summary still closes the output.
#   scripts/make-test.sh   (MAKE, JOBS and FUZZ_SECONDS come from the Makefile)
set -uo pipefail
cd "$(dirname "$0")/.."
make=${MAKE:-make}
suite_log=$(mktemp)
warnings_log=$(mktemp)
warnings_pid=
# The test peers serve the concurrent tests too, so they come up before them, and they are
# stopped at the end, also when a stage fails; so is gcc's warnings pass if it still runs.
cleanup() {
  [ -n "$warnings_pid" ] && kill -TERM -- "-$warnings_pid" 2>/dev/null
  scripts/stop-test-peers.sh >/dev/null 2>&1
  rm -f "$suite_log" "$warnings_log" "$warnings_log.end"
}
trap cleanup EXIT

names=()
times=()
status=0
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }
stage() {
  local name=$1 start
  shift
  start=$(now)
  "$@"
  status=$?
  names+=("$name")
  times+=("$(seconds "$start" "$(now)")")
  return $status
}

# gcc's warnings pass (`make warnings`; its packages are in by then) writes no code and waits on
# nothing, so it runs beside the other stages, in a process group of its own, at the lowest
# priority: it takes the time they leave (the last units of a build, a test waiting on a process
# or a browser), and they lose next to nothing to it. Its output is shown if it fails.
warnings_start=
start_warnings() {
  warnings_start=$(now)
  # Job control gives the background job a process group of its own, in this session: a new
  # session (setsid) would also be a scheduling group of its own where the kernel groups by
  # session, and so get half the processor whatever its priority.
  set -m
  (
    nice -n 19 "$make" --no-print-directory check-warnings TSAN_CHECKED=build-tsan >"$warnings_log" 2>&1
    result=$?
    now >"$warnings_log.end"
    exit $result
  ) &
  warnings_pid=$!
  set +m
}
finish_warnings() {
  local result
  wait "$warnings_pid"
  result=$?
  warnings_pid=
  names+=("gcc warnings (beside)")
  times+=("$(seconds "$warnings_start" "$(cat "$warnings_log.end" 2>/dev/null || now)")")
  if [ $result -ne 0 ]; then
    echo "make test: gcc's warnings pass failed:"
    tail -n 60 "$warnings_log"
  fi
  return $result
}

# The warnings pass leaves out the units the ThreadSanitizer build compiles (with gcc and -Werror
# as well), so it starts once that build is configured.
tsan_build() {
  "$make" --no-print-directory configure-tsan || return
  start_warnings
  "$make" --no-print-directory compile-tsan
}

run_stages() {
  stage "install packages" "$make" --no-print-directory deps || return
  stage "test peers" "$make" --no-print-directory peers || return
  stage "ThreadSanitizer build" tsan_build || return
  stage "ThreadSanitizer tests" "$make" --no-print-directory run-tsan || return
  stage "Debug build and fuzzers" "$make" --no-print-directory build-all || return
  stage "fuzz run" "$make" --no-print-directory run-fuzz || return
  stage "main suite" bash -o pipefail -c "\"$make\" --no-print-directory run-unit 2>&1 | tee \"$suite_log\""
  local suite=$?
  finish_warnings || return
  return $suite
}
begin=$(now)
run_stages
status=$?

echo
echo "make test: time per stage"
for i in "${!names[@]}"; do
  printf '  %-24s %5ss\n' "${names[$i]}" "${times[$i]}"
done
printf '  %-24s %5ss\n' "total" "$(seconds "$begin" "$(now)")"
if [ -s "$suite_log" ]; then
  echo
  sed -n '/tests passed, /,$p' "$suite_log"
fi
exit $status
