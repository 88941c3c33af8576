#!/usr/bin/env bash
# The node's memory at its idle floors. A node with one host of 64 workers (its pools' idle time
# shortened to IDLE_MS with QV_TEST_POOL_IDLE_MS) and a worker that answers 8 MiB:
#  - ROUNDS rounds of a burst (wrk -t4 -c64 for 2 s on a 1 KiB file, which grows the node's and
#    the host's pools to their workers), then an idle time past the pools' idle time: the RSS
#    at each idle floor;
#  - LARGE_ROUNDS rounds of 32 connections each asking the worker for an 8 MiB answer at once
#    (they take turns at the worker, and each request thread writes its answer), then the same
#    idle time: the RSS at each idle floor.
# Each build given takes its turn. MALLOC_ARENA_MAX=1 in the environment runs the builds with one
# arena, for comparison.
# Usage: bench/node_memory.sh build-dir...     ROUNDS=20 LARGE_ROUNDS=5 IDLE_MS=1000
set -euo pipefail
[ $# -gt 0 ] || set -- build-release
ROUNDS=${ROUNDS:-20}
LARGE_ROUNDS=${LARGE_ROUNDS:-5}
IDLE_MS=${IDLE_MS:-1000}
for b in "$@"; do
  [ -x "$b/src/bin/site/QvServer" ] || { echo "build $b/src/bin/site/QvServer first (make release)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh bench)" >&2; exit 1; }

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

PORT=$(free_port)
SITE="$WORK/node/sites/m"
mkdir -p "$SITE/private/config"
head -c 1024 /dev/zero | tr '\0' x >"$SITE/small.txt"
cat >"$WORK/node/worker.py" <<'PY'
# Answers every call with 8 MiB of text.
import json, struct, sys
inp, out = sys.stdin.buffer, sys.stdout.buffer
big = "x" * (8 << 20)
def read():
    head = inp.read(4)
    if len(head) < 4:
        sys.exit(0)
    return json.loads(inp.read(struct.unpack("<I", head)[0]))
def send(obj):
    body = json.dumps(obj).encode()
    out.write(struct.pack("<I", len(body)) + body)
    out.flush()
read()
send({"type": "manifest", "contract": 1, "functions": ["big"], "concurrency": 1})
while True:
    call = read()
    send({"type": "result", "id": call["id"], "data": big})
PY
cat >"$WORK/node/server.json" <<JSON
{"schema": 1, "hosts": [{"name": "m", "root": "sites/m",
  "worker": {"command": "python3", "args": ["worker.py"], "timeout_seconds": 120}}],
 "defaults": {"workers": 64, "queue": 256, "per_ip": {"connections": 10000}}}
JSON
cat >"$SITE/private/config/host.json" <<JSON
{"schema": 1, "name": "m", "domains": ["m.test"], "listen": {"http": ["127.0.0.1:$PORT"]},
 "workers": 64, "queue": 256, "per_ip": {"connections": 10000},
 "routes": [{"path": "/app", "qv": {}}],
 "resources": {"big": {"source": "function", "adapter": "native", "hosting": "out-of-process"}}}
JSON

rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
idle() { sleep "$(awk -v ms="$IDLE_MS" 'BEGIN {print ms / 1000 * 2 + 1}')"; }

large_answers() {  # 32 page calls for 8 MiB at once
  seq 32 | xargs -P 32 -I{} curl -s -o /dev/null -w '%{http_code}\n' -H 'Host: m.test' -H 'Origin: http://m.test' \
    -H 'Content-Type: application/json' -d '{"function": "big", "data": {}}' \
    "http://127.0.0.1:$PORT/app?/execute/big" | sort | uniq -c | tr '\n' ' '
}

for build in "$@"; do
  rm -rf "$WORK/node/logs" "$WORK/node/node-id"
  QV_TEST_POOL_IDLE_MS=$IDLE_MS "$build/src/bin/site/QvServer" --config "$WORK/node/server.json" \
    >"$WORK/out" 2>"$WORK/err" &
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 200); do grep -q '\[m\] serving' "$WORK/err" && break; sleep 0.05; done
  idle
  echo "$build${MALLOC_ARENA_MAX:+ (MALLOC_ARENA_MAX=$MALLOC_ARENA_MAX)}: RSS at the start $(rss_mb "$pid") MB"
  floors=()
  for r in $(seq "$ROUNDS"); do
    wrk -t4 -c64 -d2s -H 'Host: m.test' "http://127.0.0.1:$PORT/small.txt" >/dev/null
    idle
    floors+=("$(rss_mb "$pid")")
  done
  echo "  after each burst and idle time (MB): ${floors[*]}"
  floors=()
  for r in $(seq "$LARGE_ROUNDS"); do
    answers=$(large_answers)
    idle
    floors+=("$(rss_mb "$pid")")
  done
  echo "  after each 32 large answers and idle time (MB): ${floors[*]}   (last round's answers: $answers)"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  PIDS=()
done
