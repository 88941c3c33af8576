#!/usr/bin/env bash
# Load test of a Server with a fixed small answer beside nginx (4 worker processes, access log
# off, the same body), under wrk at 16 and 64 connections, in the same run.
# Usage: bench/serve.sh [build-dir] [seconds]     (build with `make bench` first)
set -euo pipefail
BUILD=${1:-build-bench}
SECONDS_EACH=${2:-10}
SERVER="$BUILD/bench/fixed_answer_server"
[ -x "$SERVER" ] || { echo "build $SERVER first (make bench)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh bench)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d)
OURS_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$SERVER" 128 >"$WORK/ours.out" &
OURS_PID=$!
for _ in $(seq 50); do grep -q listening "$WORK/ours.out" 2>/dev/null && break; sleep 0.1; done
OURS=$(awk '/listening/ {print $2}' "$WORK/ours.out")

NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { default_type text/plain; return 200 "hello world\n"; }
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/" && break; sleep 0.1; done

run() {  # name address connections
  local out
  out=$(wrk -t4 -c"$3" -d"${SECONDS_EACH}s" --latency "http://$2/")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-8s c=%-3s %12s req/s   p99 %s\n' "$1" "$3" "$rps" "$p99"
}

echo "fixed small answer, wrk -t4, ${SECONDS_EACH}s each"
for c in 16 64; do
  run QvServer "$OURS" "$c"
  run nginx "127.0.0.1:$NGINX_PORT" "$c"
done
