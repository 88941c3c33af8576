#!/usr/bin/env bash
# The settings check and the start of many hosts: for each count of HOSTS and each build given
# (taking turns, ROUNDS rounds), `QvServer --check` on the node's server.json, and the start of
# `QvServer --config` until its last host has logged "serving" (the seconds to READY=1 in a
# service are the same plus the console's start). Hosts at the defaults on one listener
# (write_many_hosts, bench/node_config.sh).
# Usage: bench/node_start.sh build-dir...     HOSTS="1000 3000 10000" ROUNDS=1
set -euo pipefail
[ $# -gt 0 ] || set -- build-release
HOSTS=${HOSTS:-1000 3000 10000}
ROUNDS=${ROUNDS:-1}
for b in "$@"; do
  [ -x "$b/src/bin/site/QvServer" ] || { echo "build $b/src/bin/site/QvServer first (make release)" >&2; exit 1; }
done

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"
# shellcheck source=bench/node_config.sh
source "$(dirname "$0")/node_config.sh"

seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}'; }

for n in $HOSTS; do
  dir="$WORK/n$n"
  write_many_hosts "$dir" "$n" "$(free_port)"
  for round in $(seq "$ROUNDS"); do
    for build in "$@"; do
      qv="$build/src/bin/site/QvServer"
      began=$(date +%s.%N)
      "$qv" --check "$dir/server.json" >"$dir/check" 2>&1 || true
      check=$(seconds_since "$began")
      rm -rf "$dir/logs" "$dir/node-id"
      began=$(date +%s.%N)
      "$qv" --config "$dir/server.json" >"$dir/out" 2>"$dir/err" &
      pid=$!
      PIDS+=("$pid")
      start="did not start"
      for _ in $(seq 6000); do
        if grep -q "\\[h$((n - 1))\\] serving" "$dir/err"; then start="$(seconds_since "$began") s"; break; fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      PIDS=()
      printf '%6d hosts  %-28s --check %7.2f s   start %s\n' "$n" "$build" "$check" "$start"
      [ "$start" != "did not start" ] || tail -3 "$dir/err" | sed 's/^/    /'

    done
  done
done
