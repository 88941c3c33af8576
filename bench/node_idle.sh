#!/usr/bin/env bash
# Idle nodes: QvServer --config with 10, 100 and 1,000 hosts at the default settings (32 workers
# each) on one listener, a 1 KiB file a site, each build given taking its turn, ROUNDS rounds:
# how long the node takes until every host has logged "serving" or "not started", how many
# started, and its RSS and threads once it has stood still for 2 s. Beside them nginx (4 workers)
# with the same sites as server_name blocks: the RSS and count of its processes. Every node runs
# as nobody with at most TASKS tasks of that user (prlimit --nproc), so that a build that would
# make a thread for every worker of 1,000 hosts stops at that cap instead of taking the machine's
# last process ids; SERVER_CPUS pins the nodes (e.g. 0,1).
# Usage: bench/node_idle.sh build-dir...     HOSTS="10 100 1000" ROUNDS=2 TASKS=6000 SERVER_CPUS=0-3
set -euo pipefail
[ $# -gt 0 ] || set -- build-bench
HOSTS=${HOSTS:-10 100 1000}
ROUNDS=${ROUNDS:-2}
TASKS=${TASKS:-6000}
SERVER_CPUS=${SERVER_CPUS:-$(taskset -pc $$ | awk '{print $NF}')}
for b in "$@"; do
  [ -x "$b/src/bin/site/QvServer" ] || { echo "build $b/src/bin/site/QvServer first (make bench)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

. "$(dirname "$0")/node_bench.sh"

sites() {  # folder hosts port: server.json and the sites h0 .. h<n-1>, every host at the defaults
  python3 - "$@" <<'PY'
import json, os, sys
d, n, port = sys.argv[1], int(sys.argv[2]), sys.argv[3]
hosts = []
for i in range(n):
    name = f"h{i}"
    hosts.append({"name": name, "root": f"sites/{name}"})
    site = os.path.join(d, "sites", name)
    os.makedirs(os.path.join(site, "private", "config"), exist_ok=True)
    with open(os.path.join(site, "private", "config", "host.json"), "w") as f:
        json.dump({"schema": 1, "name": name, "domains": [f"{name}.test"],
                   "listen": {"http": [f"127.0.0.1:{port}"]}}, f)
    with open(os.path.join(site, "small.txt"), "w") as f:
        f.write("x" * 1024)
with open(os.path.join(d, "server.json"), "w") as f:
    json.dump({"schema": 1, "hosts": hosts}, f)
PY
}

status_of() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

idle_node() {  # build folder hosts: one line
  local build=$1 dir=$2 n=$3 began pid ended done=0 up failed
  rm -rf "$dir/logs" "$dir/node-id" "$dir/out" "$dir/err"
  chown -R nobody:nogroup "$dir"
  began=$(date +%s.%N)
  prlimit --nproc="$TASKS:$TASKS" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    taskset -c "$SERVER_CPUS" "$build/src/bin/site/QvServer" --config "$dir/server.json" >"$dir/out" 2>"$dir/err" &
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 1200); do
    up=$(grep -c '] serving ' "$dir/err" || true)
    failed=$(grep -c '] not started' "$dir/err" || true)
    if [ $((up + failed)) -ge "$n" ]; then done=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  ended=$(date +%s.%N)
  sleep 2
  if [ "$done" = 1 ] && kill -0 "$pid" 2>/dev/null; then
    printf '%5d hosts  %-28s start %6.2f s  %4d started  RSS %7s kB  %6s threads\n' "$n" "$build" \
      "$(awk -v a="$began" -v b="$ended" 'BEGIN {print b - a}')" "$up" "$(status_of "$pid" VmRSS)" "$(status_of "$pid" Threads)"
  else
    printf '%5d hosts  %-28s did not start: %s\n' "$n" "$build" "$(tail -n 1 "$dir/err")"
  fi
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  PIDS=("${PIDS[@]/$pid/}")
}

echo "idle nodes, hosts at the default settings (32 workers each), at most $TASKS tasks, CPUs $SERVER_CPUS"
for n in $HOSTS; do
  port=$(free_port)
  mkdir -p "$WORK/idle-$n"
  sites "$WORK/idle-$n" "$n" "$port"
  for _ in $(seq "$ROUNDS"); do
    for build in "$@"; do idle_node "$build" "$WORK/idle-$n" "$n"; done
  done
  nginx_port=$(free_port)
  nginx_sites "$WORK/nginx-$n" "$nginx_port" "$WORK/idle-$n/sites" "$n"
  sleep 1
  rss=0 procs=0
  for p in "$NGINX_PID" $(pgrep -P "$NGINX_PID"); do
    rss=$((rss + $(status_of "$p" VmRSS))) procs=$((procs + 1))
  done
  printf '%5d sites  %-28s RSS %7s kB  %6s processes\n' "$n" nginx "$rss" "$procs"
  kill -TERM "$NGINX_PID"
  wait "$NGINX_PID" 2>/dev/null || true
done
