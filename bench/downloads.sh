#!/usr/bin/env bash
# Downloads in flight: COUNTS concurrent downloads of a 100 MiB file over loopback, each at
# 64 KiB/s and at full speed, against single-site mode of each build given (its defaults: 64
# workers, 16 connections an address, so the downloads come from 127.0.5.1 on, 16 each) and nginx
# (4 workers) in the same run. For each: the downloads that got their answer and those the server
# closed (cut, or at full speed also done and closed after the idle time), the bytes a second in all, the server's threads and RSS after SECONDS/2, and a good client's latency for a small
# file meanwhile (median and worst, ms). SERVER_CPUS pins the servers.
# Usage: bench/downloads.sh build-dir...     COUNTS="200 1000" SECONDS_EACH=16 SERVER_CPUS=0-3
set -euo pipefail
[ $# -gt 0 ] || set -- build-release
COUNTS=${COUNTS:-200 1000}
SECONDS_EACH=${SECONDS_EACH:-16}
SERVER_CPUS=${SERVER_CPUS:-$(taskset -pc $$ | awk '{print $NF}')}
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/bench_lib.sh"

SITE="$WORK/site"
mkdir -p "$SITE"
truncate -s 100M "$SITE/big.mp4"
head -c 1024 /dev/zero | tr '\0' x > "$SITE/small.txt"
chmod -R a+rX "$WORK"
ulimit -n 65536 2>/dev/null || true

rss_threads() {  # pids: "threads RSS-MB" summed over the processes
  local threads=0 rss=0
  for pid in "$@"; do
    threads=$((threads + $(awk '$1 == "Threads:" {print $2}' "/proc/$pid/status")))
    rss=$((rss + $(awk '$1 == "VmRSS:" {print $2}' "/proc/$pid/status")))
  done
  echo "$threads $((rss / 1024))"
}

measure() {  # name port pids...: one line per count and pace
  local name=$1 port=$2
  shift 2
  for count in $COUNTS; do
    for pace in 65536 0; do
      python3 "$HERE/downloads_client.py" "$port" localhost /big.mp4 /small.txt "$count" "$pace" \
        "$SECONDS_EACH" >"$WORK/out" &
      local client=$!
      sleep $((SECONDS_EACH / 2))
      local seen
      seen=$(rss_threads "$@")
      wait "$client"
      read -r heads rate p50 worst ended <"$WORK/out"
      printf '%-22s %5s %7s %6s/%-5s %10.1f %8s %6s %8s %8s\n' "$name" "$count" \
        "$([ "$pace" = 0 ] && echo full || echo 64KiB/s)" "$heads" "$ended" "$(echo "$rate / 1048576" | bc -l)" \
        $seen "$p50" "$worst"
      sleep 2
    done
  done
}

printf '%-22s %5s %7s %12s %10s %8s %6s %8s %8s\n' server downloads pace "answered/closed" "MiB/s" threads RSS-MB \
  "good p50" "worst"
for b in "$@"; do
  port=$(free_port)
  SITE_ROOT="$SITE" SITE_HTTP="127.0.0.1:$port" SITE_NO_MODEL=1 taskset -c "$SERVER_CPUS" \
    "$b/src/bin/site/QvServer" >/dev/null 2>"$WORK/err" &
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/small.txt" && break; sleep 0.1; done
  measure "$b" "$port" "$pid"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
done

port=$(free_port)
cat >"$WORK/nginx.conf" <<EOF
worker_processes 4;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  server { listen 127.0.0.1:$port; root $SITE; }
}
EOF
taskset -c "$SERVER_CPUS" "$NGINX" -c "$WORK/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
sleep 1
measure nginx "$port" $(pgrep -f "nginx.*$WORK/nginx.conf" | tr '\n' ' ') $(pgrep -P "$(cat "$WORK/nginx.pid")" | tr '\n' ' ')
