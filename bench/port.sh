#!/usr/bin/env bash
# The port for programs: wrk on GET /api/status with a token (the store opened and the token
# looked up on every request) beside GET /health on the same port (the same status work
# without the store), in one run, while a console client makes a token every 100 ms.
# Prints req/s, p50 and p99 of each, the rate ratio, and any "database is locked" answer.
# Usage: bench/port.sh <build folder> [seconds]
set -euo pipefail
BUILD=${1:?build folder}
SECONDS_RUN=${2:-10}
source "$(dirname "$0")/bench_lib.sh"

CONSOLE=$(free_port)
PORT=$(free_port)
cat >"$WORK/server.json" <<JSON
{"schema": 1, "hosts": [], "admin": {"listen": ["127.0.0.1:$CONSOLE"], "plain": true},
 "api": {"listen": ["127.0.0.1:$PORT"], "plain": true}}
JSON
"$BUILD/src/bin/site/QvServer" --config "$WORK/server.json" 2>"$WORK/err.txt" >/dev/null &
PIDS+=($!)
for _ in $(seq 100); do
  grep -q "port for programs on" "$WORK"/logs/node-*.jsonl 2>/dev/null && break
  sleep 0.1
done
CODE=$(sed -n 's/^Setup code: \([A-Z0-9-]*\).*/\1/p' "$WORK/err.txt")
JAR="$WORK/jar.txt"
CSRF=$(curl -s -c "$JAR" -H 'Content-Type: application/json' \
  --data-binary "{\"name\":\"bench\",\"password\":\"a long enough password\",\"code\":\"$CODE\"}" \
  "http://127.0.0.1:$CONSOLE/api/setup" | python3 -c 'import json,sys; print(json.load(sys.stdin)["csrf"])')
make_token() {
  curl -s -b "$JAR" -H "x-csrf-token: $CSRF" -H 'Content-Type: application/json' \
    --data-binary "{\"name\":\"$1\"}" "http://127.0.0.1:$CONSOLE/api/tokens"
}
TOKEN=$(make_token bench | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

# A console client making tokens during the run; its answers are kept to look for locks.
( end=$((SECONDS + SECONDS_RUN * 2 + 2)); i=0
  while [ $SECONDS -lt $end ]; do make_token "during $i" >>"$WORK/made.txt"; echo >>"$WORK/made.txt"; i=$((i + 1)); sleep 0.1; done ) &
PIDS+=($!)

run() {  # run <name> <wrk arguments...>: "name req/s p50 p99"
  local name=$1; shift
  wrk -t2 -c16 -d"${SECONDS_RUN}s" --latency "$@" >"$WORK/$name.txt"
  printf '%s %s %s %s\n' "$name" "$(awk '/Requests\/sec/ {print $2}' "$WORK/$name.txt")" \
    "$(awk '$1 == "50%" {print $2}' "$WORK/$name.txt")" "$(awk '$1 == "99%" {print $2}' "$WORK/$name.txt")"
}
echo "call req/s p50 p99"
HEALTH=$(run health "http://127.0.0.1:$PORT/health")
STATUS=$(run status -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/api/status")
echo "$HEALTH"
echo "$STATUS"
python3 -c "import sys; print('ratio %.2f (aim: at least 0.75)' % (float(sys.argv[2]) / float(sys.argv[1])))" \
  "$(echo "$HEALTH" | cut -d' ' -f2)" "$(echo "$STATUS" | cut -d' ' -f2)"
non2xx=$(awk '/Non-2xx/ {print $5}' "$WORK/status.txt"); echo "status answers that weren't 2xx: ${non2xx:-0}"
echo "tokens made during the run: $(grep -c '"ok":true' "$WORK/made.txt" || true); locked: $(grep -c 'database is locked' "$WORK/made.txt" || true)"
