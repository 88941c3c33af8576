#!/usr/bin/env bash
# Two or more builds of QvServer side by side: single-site mode serving a 1 KiB file, wrk with
# keep-alive, the builds taking turns (A B A B ...), the server on SERVER_CPUS and wrk on
# CLIENT_CPUS. For each run: requests/s, p99, and per request the server's CPU time, context
# switches, futex calls and write calls (`perf stat` on the server's process while wrk runs).
# Past 16 connections (single-site mode's per-client limit) each build's
# bench/fixed_answer_server serves the same folder: the same core with the limit raised.
# MODE=node runs node mode instead: QvServer --config with one host, h0.test, serving the same
# folder on one listener with 64 workers and no per-client limit, its access file on, as in
# bench/static.sh; wrk sends Host: h0.test.
# On a shared machine the rate moves with the load; the counts per request hardly do.
# Usage: bench/static_ab.sh [seconds] [rounds] [connections] build-dir...   (run as root for
#        the system-call counts)
#        MODE=node bench/static_ab.sh ...
set -euo pipefail
SECONDS_EACH=${1:-5}
ROUNDS=${2:-3}
CONNS=${3:-16}
shift 3 || { echo "usage: $0 seconds rounds connections build-dir..." >&2; exit 2; }
[ $# -gt 0 ] || { echo "name at least one build folder" >&2; exit 2; }
MODE=${MODE:-single}
[[ $MODE == single || $MODE == node ]] || { echo "unknown mode $MODE (single, node)" >&2; exit 1; }
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
for b in "$@"; do
  [ -x "$b/src/bin/site/QvServer" ] || { echo "build $b/src/bin/site/QvServer first" >&2; exit 1; }
  [ "$CONNS" -le 16 ] || [ "$MODE" = node ] || [ -x "$b/bench/fixed_answer_server" ] ||
    { echo "build $b/bench/fixed_answer_server first" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh bench)" >&2; exit 1; }
command -v perf >/dev/null || { echo "perf is missing" >&2; exit 1; }
# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

mkdir -p "$WORK/site"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$WORK/site/small.txt"
EVENTS=context-switches,task-clock,syscalls:sys_enter_futex,syscalls:sys_enter_write

NODE_HOST=h0.test
HOST=()
if [ "$MODE" = node ]; then
  HOST=(-H "Host: $NODE_HOST")
fi
# shellcheck source=bench/node_config.sh
source "$(dirname "$0")/node_config.sh"

printf '%s mode, 1 KiB, keep-alive, wrk -t4 -c%s, %ss each, %s rounds; load average %s at the start\n' \
  "$MODE" "$CONNS" "$SECONDS_EACH" "$ROUNDS" "$(cut -d' ' -f1 /proc/loadavg)"
printf '%-32s %10s %9s | %8s %6s %6s %6s (per request)\n' build "req/s" "p99" "cpu us" cs futex write
for _ in $(seq "$ROUNDS"); do
  for b in "$@"; do
    if [ "$MODE" = node ]; then
      port=$(free_port)
      write_node_config "$WORK" "$NODE_HOST" "$port"
      taskset -c "$SERVER_CPUS" "$b/src/bin/site/QvServer" --config "$WORK/node/server.json" \
        >/dev/null 2>"$WORK/console.log" &
      pid=$!
    elif [ "$CONNS" -le 16 ]; then
      port=$(free_port)
      SITE_ROOT="$WORK/site" SITE_HTTP="127.0.0.1:$port" SITE_NO_MODEL=1 \
        taskset -c "$SERVER_CPUS" "$b/src/bin/site/QvServer" >/dev/null 2>"$WORK/console.log" &
      pid=$!
    else  # past single-site mode's per-client limit: the same core with the limit raised
      rm -f "$WORK/core.out"
      taskset -c "$SERVER_CPUS" "$b/bench/fixed_answer_server" "$CONNS" "$WORK/site" \
        >"$WORK/core.out" 2>"$WORK/console.log" &
      pid=$!
      for _ in $(seq 100); do grep -q listening "$WORK/core.out" 2>/dev/null && break; sleep 0.1; done
      port=$(awk '/listening/ {n=split($2, a, ":"); print a[n]}' "$WORK/core.out")
    fi
    PIDS+=("$pid")
    for _ in $(seq 100); do curl -sf -o /dev/null "${HOST[@]}" "http://127.0.0.1:$port/small.txt" && break; sleep 0.1; done
    perf stat -e "$EVENTS" -p "$pid" -x, -o "$WORK/perf.txt" &
    perf_pid=$!
    out=$(taskset -c "$CLIENT_CPUS" wrk -t4 -c"$CONNS" -d"${SECONDS_EACH}s" --latency "${HOST[@]}" "http://127.0.0.1:$port/small.txt")
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null || true
    kill -INT "$pid"
    wait "$pid" 2>/dev/null || true
    count() { awk -F, -v e="$1" '$3 == e || $3 ~ ("^" e) {print $1 + 0; exit}' "$WORK/perf.txt"; }
    awk -v b="$b" -v n="$(awk '/requests in/ {print $1}' <<<"$out")" \
      -v r="$(awk '/Requests\/sec/ {print $2}' <<<"$out")" -v p="$(awk '$1=="99%" {print $2}' <<<"$out")" \
      -v ms="$(count task-clock)" -v cs="$(count context-switches)" \
      -v fx="$(count syscalls:sys_enter_futex)" -v wr="$(count syscalls:sys_enter_write)" \
      'BEGIN { printf "%-32s %10.0f %9s | %8.1f %6.2f %6.2f %6.2f\n", b, r, p, ms * 1000 / n, cs / n, fx / n, wr / n }'
  done
done
echo "load average at the end: $(cut -d' ' -f1 /proc/loadavg)"
