#!/usr/bin/env bash
# Reloads under load: 50 hosts on one listener, the node run in process by node_reload_driver,
# which rewrites h49's host.json and reloads every 200 ms for 20 s; beside nginx with the same 50
# sites taking `nginx -s reload` at the same rate. The load, the same for both: one wrk whose
# Lua script spreads its threads over the 49 unchanged hosts, and one wrk on h49, the host that changes;
# first without reloads, then during them. Per side and phase: requests/s, p99, socket errors
# and non-2xx answers, for the unchanged hosts and for the changed one.
# Usage: bench/node_reload.sh [build-dir] [seconds]     (a Release build with -DQV_BENCH=ON)
set -euo pipefail
BUILD=${1:-build-bench}
SECONDS_EACH=${2:-20}
DRIVER="$BUILD/bench/node_reload_driver"
[ -x "$DRIVER" ] || { echo "build $DRIVER first (make bench)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh bench)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
ulimit -n 65536 2>/dev/null || true

. "$(dirname "$0")/node_bench.sh"

# The 50 sites h0 .. h49 with a 1 KiB file each; the per-client limits raised for the run.
PORT=$(free_port)
python3 - "$WORK/node" "$PORT" <<'PY'
import json, os, sys
d, port = sys.argv[1], sys.argv[2]
hosts = []
for i in range(50):
    name = f"h{i}"
    hosts.append({"name": name, "root": f"sites/{name}"})
    site = os.path.join(d, "sites", name)
    os.makedirs(os.path.join(site, "private", "config"), exist_ok=True)
    host = {"schema": 1, "name": name, "domains": [f"{name}.test"], "listen": {"http": [f"127.0.0.1:{port}"]},
            "workers": 8, "per_ip": {"connections": 10000}}
    with open(os.path.join(site, "private", "config", "host.json"), "w") as f:
        json.dump(host, f)
    with open(os.path.join(site, "small.txt"), "w") as f:
        f.write("x" * 1024)
server = {"schema": 1, "hosts": hosts,
          "defaults": {"workers": 16, "queue": 256, "per_ip": {"connections": 10000}}}
with open(os.path.join(d, "server.json"), "w") as f:
    json.dump(server, f)
PY

cat >"$WORK/rotate.lua" <<'LUA'
-- One wrk thread per unchanged host h0 .. h48, each on its own kept-alive connection (a
-- connection belongs to the host of its first request).
local next_host = 0
function setup(thread)
  thread:set("host", "h" .. next_host .. ".test")
  next_host = next_host + 1
end
function init(args)
  wrk.headers["Host"] = host
end
LUA

# load <label> <port>: both wrk runs at once; one line each.
load() {
  local label=$1 port=$2
  wrk -t49 -c49 -d"${SECONDS_EACH}s" --latency -s "$WORK/rotate.lua" "http://127.0.0.1:$port/small.txt" \
    >"$WORK/unchanged.out" &
  local rotating=$!
  wrk -t1 -c8 -d"${SECONDS_EACH}s" --latency -H 'Host: h49.test' "http://127.0.0.1:$port/small.txt" \
    >"$WORK/changed.out" &
  local changing=$!
  wait "$rotating" "$changing"
  for which in unchanged changed; do
    awk -v l="$label" -v w="$which" '
      /Requests\/sec/ {rps=$2} $1=="99%" {p99=$2}
      /Socket errors/ {sub(/^ *Socket errors: */, ""); se=$0}
      /Non-2xx or 3xx/ {n=$NF}
      END {printf "%-26s %-9s %10s req/s  p99 %-9s non-2xx %-6s socket errors: %s\n", l, w, rps, p99,
           (n==""?0:n), (se==""?"none":se)}' "$WORK/$which.out"
  done
}

echo "50 hosts, 1 KiB file; wrk -t49 -c49, one connection on each of 49 unchanged hosts + wrk -t1 -c8 on h49, ${SECONDS_EACH}s"

# The node, in process.
coproc DRIVER { "$DRIVER" "$WORK/node/server.json" "$WORK/node/sites/h49/private/config/host.json" \
  "$SECONDS_EACH" 200 2>"$WORK/driver.err"; }
PIDS+=("$DRIVER_PID")
read -r ready <&"${DRIVER[0]}" || { cat "$WORK/driver.err" >&2; exit 1; }
[ "$ready" = ready ] || { cat "$WORK/driver.err" >&2; exit 1; }
load "node, no reload" "$PORT"
echo go >&"${DRIVER[1]}"
load "node, reload every 200 ms" "$PORT"
read -r summary <&"${DRIVER[0]}"
echo "node: $summary"

# nginx with the same sites.
NGINX_PORT=$(free_port)
nginx_sites "$WORK/nginx" "$NGINX_PORT" "$WORK/node/sites" 50
PIDS+=("$NGINX_PID")
load "nginx, no reload" "$NGINX_PORT"
(
  end=$((SECONDS + SECONDS_EACH)); n=0
  while [ "$SECONDS" -lt "$end" ]; do
    "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -s reload 2>>"$WORK/nginx/reload.err" && n=$((n + 1))
    sleep 0.2
  done
  echo "nginx: reloads $n" >"$WORK/nginx/reloads"
) &
RELOADER=$!
load "nginx, reload every 200 ms" "$NGINX_PORT"
wait "$RELOADER"
cat "$WORK/nginx/reloads"
