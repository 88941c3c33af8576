#!/usr/bin/env bash
# What `make test` runs, stage by stage, each one timed. A failing stage ends the run, as make
# would. At the end comes the table of stage times, then the main suite's own closing lines
# again, so the suite's summary still closes the output.
#   scripts/make-test.sh   (MAKE, JOBS and FUZZ_SECONDS come from the Makefile)
set -uo pipefail
cd "$(dirname "$0")/.."
make=${MAKE:-make}
suite_log=$(mktemp)
# The jobs beside the stages (see start_beside): their names, process ids, logs and start times.
beside_names=()
beside_pids=()
beside_logs=()
beside_starts=()
# The test peers serve the concurrent tests too, so they come up before them, and they are
# stopped at the end, also when a stage fails; so are the jobs beside them that still run.
cleanup() {
  local pid log
  for pid in "${beside_pids[@]}"; do
    [ -n "$pid" ] && kill -TERM -- "-$pid" 2>/dev/null
  done
  scripts/stop-test-peers.sh >/dev/null 2>&1
  rm -f "$suite_log"
  for log in "${beside_logs[@]}"; do
    rm -f "$log" "$log.end"
  done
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

# gcc's warnings pass (`make warnings`) and the Release build with -Werror (`make
# check-release`; their packages are in by then) wait on nothing, so each runs beside the other
# stages, in a process group of its own, at the lowest priority: they take the time the stages
# leave (the last units of a build, a test waiting on a process or a browser), and the stages lose
# next to nothing to them. A job's output (without the build's progress lines) is shown if it
# fails.
#   start_beside <name in the table> <make target and its arguments>
start_beside() {
  local name=$1 log
  shift
  log=$(mktemp)
  beside_names+=("$name")
  beside_logs+=("$log")
  beside_starts+=("$(now)")
  # Job control gives the background job a process group of its own, in this session: a new
  # session (setsid) would also be a scheduling group of its own where the kernel groups by
  # session, and so get half the processor whatever its priority.
  set -m
  (
    nice -n 19 "$make" --no-print-directory "$@" >"$log" 2>&1
    result=$?
    now >"$log.end"
    exit $result
  ) &
  beside_pids+=($!)
  set +m
}
# Waits for every job beside the stages and puts its time in the table; fails if one failed.
finish_beside() {
  local i result failed=0 log
  for i in "${!beside_pids[@]}"; do
    wait "${beside_pids[$i]}"
    result=$?
    beside_pids[$i]=
    log=${beside_logs[$i]}
    names+=("${beside_names[$i]} (beside)")
    times+=("$(seconds "${beside_starts[$i]}" "$(cat "$log.end" 2>/dev/null || now)")")
    if [ $result -ne 0 ]; then
      echo "make test: ${beside_names[$i]} failed:"
      grep -v '^\[[0-9]*/[0-9]*\] ' "$log" | tail -n 100
      failed=$result
    fi
  done
  return $failed
}

# The warnings pass leaves out the units the ThreadSanitizer build compiles (with gcc and -Werror
# as well), so it starts once that build is configured; the Release build starts with it.
tsan_build() {
  "$make" --no-print-directory configure-tsan || return
  start_beside "gcc warnings" check-warnings TSAN_CHECKED=build-tsan
  start_beside "Release -Werror" check-release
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
  finish_beside || return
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
