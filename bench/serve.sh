#!/usr/bin/env bash
# Load test of a Server with a fixed small answer beside nginx (4 worker processes, access log
# off on both sides, the same body), under wrk at 16 and 64 connections, in the same run; the
# servers and wrk on their own cores (SERVER_CPUS, CLIENT_CPUS), the runs alternating, the best
# of each kept.
# Usage: bench/serve.sh [build-dir] [seconds] [rounds]     (build with `make bench` first)
set -euo pipefail
BUILD=${1:-build-bench}
SECONDS_EACH=${2:-10}
ROUNDS=${3:-2}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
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

taskset -c "$SERVER_CPUS" "$SERVER" 128 >"$WORK/ours.out" &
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
taskset -c "$SERVER_CPUS" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/" && break; sleep 0.1; done

run() {  # address connections -> "rps p99"
  local out
  out=$(taskset -c "$CLIENT_CPUS" wrk -t4 -c"$2" -d"${SECONDS_EACH}s" --latency "http://$1/")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(awk '$1=="99%" {print $2}' <<<"$out")"
}
better() { awk -v x="$1" -v y="$2" 'BEGIN { split(x, p, " "); split(y, q, " "); exit !(p[1] + 0 > q[1] + 0) }'; }

echo "fixed small answer, wrk -t4, ${SECONDS_EACH}s each, best of $ROUNDS alternating runs"
for c in 16 64; do
  ours="0 -" theirs="0 -"
  for _ in $(seq "$ROUNDS"); do
    a=$(run "$OURS" "$c")
    b=$(run "127.0.0.1:$NGINX_PORT" "$c")
    better "$a" "$ours" && ours=$a
    better "$b" "$theirs" && theirs=$b
  done
  read -r ours_rps ours_p99 <<<"$ours"
  read -r nginx_rps nginx_p99 <<<"$theirs"
  printf '%-8s c=%-3s %12s req/s   p99 %s\n' QvServer "$c" "$ours_rps" "$ours_p99"
  printf '%-8s c=%-3s %12s req/s   p99 %s\n' nginx "$c" "$nginx_rps" "$nginx_p99"
  awk -v a="$ours_rps" -v b="$nginx_rps" -v c="$c" 'BEGIN { printf "ratio QvServer/nginx c=%-3s %.2f\n", c, a / b }'
done
