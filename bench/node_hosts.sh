#!/usr/bin/env bash
# The node's host look-up: QvServer --config with 1 host and with 200 hosts on one listener,
# each serving a 1 KiB static file, beside nginx (4 workers) with the same 200 sites as
# server_name blocks; wrk -t4 -c64 -H 'Host: h137.test', with keep-alive and with
# Connection: close (the hand-off from the node's pool to the host's), in the same run. Both
# sides write an access log to a file (the node always writes request.completed). Then the
# RSS and thread count of nodes with 10 and 100 idle hosts (bench/node_idle.sh).
# Usage: bench/node_hosts.sh [build-dir] [seconds]     (a Release build of QvServer)
set -euo pipefail
BUILD=${1:-build-bench}
SECONDS_EACH=${2:-10}
QV="$BUILD/src/bin/site/QvServer"
[ -x "$QV" ] || { echo "build $QV first (make bench, or a Release build)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh bench)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

. "$(dirname "$0")/node_bench.sh"

# node <folder> <hosts> <port>: server.json and the sites h0 .. h<n-1>. The busy host h137 (or
# h0 alone) gets 64 workers, one per wrk connection; the others 2.
node() {
  local dir=$1 n=$2 port=$3
  mkdir -p "$dir/sites"
  python3 - "$dir" "$n" "$port" <<'PY'
import json, os, sys
d, n, port = sys.argv[1], int(sys.argv[2]), sys.argv[3]
small = "x" * 1024
hosts = []
for i in range(n):
    name = f"h{i}" if n > 1 else "h137"
    hosts.append({"name": name, "root": f"sites/{name}"})
    site = os.path.join(d, "sites", name)
    os.makedirs(os.path.join(site, "private", "config"), exist_ok=True)
    host = {"schema": 1, "name": name, "domains": [f"{name}.test"], "listen": {"http": [f"127.0.0.1:{port}"]}}
    host["workers"] = 64 if name == "h137" else 2
    host["per_ip"] = {"connections": 10000}
    with open(os.path.join(site, "private", "config", "host.json"), "w") as f:
        json.dump(host, f)
    with open(os.path.join(site, "small.txt"), "w") as f:
        f.write(small)
server = {"schema": 1, "hosts": hosts}
server["defaults"] = {"workers": 16, "queue": 256, "per_ip": {"connections": 10000}}
with open(os.path.join(d, "server.json"), "w") as f:
    json.dump(server, f)
PY
}

start_node() {  # folder last-host -> pid in $STARTED, once its last host has started
  "$QV" --config "$1/server.json" >"$1/out" 2>"$1/err" &
  STARTED=$!
  PIDS+=("$STARTED")
  for _ in $(seq 400); do
    grep -q "\\[$2\\] serving" "$1/err" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "the node in $1 didn't start:" >&2
  cat "$1/err" >&2
  exit 1
}

ONE_PORT=$(free_port)
node "$WORK/one" 1 "$ONE_PORT"
start_node "$WORK/one" h137
MANY_PORT=$(free_port)
node "$WORK/many" 200 "$MANY_PORT"
start_node "$WORK/many" h199

NGINX_PORT=$(free_port)
nginx_sites "$WORK/nginx" "$NGINX_PORT" "$WORK/many/sites" 200
PIDS+=("$NGINX_PID")

run() {  # name port mode
  local out rps p99 errors extra=()
  [ "$3" = close ] && extra=(-H 'Connection: close')
  out=$(wrk -t4 -c64 -d"${SECONDS_EACH}s" --latency -H 'Host: h137.test' "${extra[@]}" \
    "http://127.0.0.1:$2/small.txt")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors/ {sub(/^ *Socket errors: */, ""); print}' <<<"$out")
  printf '%-16s %-10s %12s req/s   p99 %-9s socket errors: %s\n' "$1" "$3" "$rps" "$p99" "${errors:-none}"
  echo "$rps" >"$WORK/rps-$1-$3"
}

ratio() {  # label a b mode
  awk -v l="$1" -v m="$4" 'NR==FNR {a=$1; next} {printf "ratio %-28s %-10s %.2f\n", l, m, a/$1}' \
    "$WORK/rps-$2-$4" "$WORK/rps-$3-$4"
}

echo "1 KiB static file, Host: h137.test, wrk -t4 -c64, ${SECONDS_EACH}s each"
for mode in keep-alive close; do
  run node-1-host "$ONE_PORT" "$mode"
  run node-200-hosts "$MANY_PORT" "$mode"
  run nginx-200-sites "$NGINX_PORT" "$mode"
  ratio "node 200 hosts / 1 host" node-200-hosts node-1-host "$mode"
  ratio "node 200 hosts / nginx" node-200-hosts nginx-200-sites "$mode"
done

for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
PIDS=()

HOSTS="10 100" ROUNDS=1 "$(dirname "$0")/node_idle.sh" "$BUILD"
