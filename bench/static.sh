#!/usr/bin/env bash
# Static files: QvServer in single-site mode beside nginx (4 worker processes, sendfile on,
# access log off, keepalive_requests 100 like our 100 requests a connection), the same folder,
# a 1 KiB and a 100 KiB file with keep-alive, wrk at 16 connections (the per-address limit of
# single-site mode), in the same run; wrk's socket errors are shown beside the rates.
# Usage: bench/static.sh [build-dir] [seconds]     (a Release build of QvServer)
set -euo pipefail
BUILD=${1:-build-bench}
SECONDS_EACH=${2:-10}
QV="$BUILD/src/bin/site/QvServer"
[ -x "$QV" ] || { echo "build $QV first (make bench, or a Release build)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh bench)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d)
QV_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$QV_PID" ] && kill -INT "$QV_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$WORK/site"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$WORK/site/small.txt"
head -c 102400 /dev/urandom | base64 -w 0 | head -c 102400 >"$WORK/site/large.txt"

QV_PORT=$(free_port)
SITE_ROOT="$WORK/site" SITE_HTTP="127.0.0.1:$QV_PORT" SITE_NO_MODEL=1 "$QV" >"$WORK/qv.out" 2>"$WORK/qv.err" &
QV_PID=$!

NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100;
  types { text/plain txt; }
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/site;
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for port in "$QV_PORT" "$NGINX_PORT"; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/small.txt" && break; sleep 0.1; done
done

run() {  # name port file
  local out rps p99 errors
  out=$(wrk -t4 -c16 -d"${SECONDS_EACH}s" --latency "http://127.0.0.1:$2/$3")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors/ {sub(/^ *Socket errors: */, ""); print}' <<<"$out")
  printf '%-8s %-10s %12s req/s   p99 %-9s socket errors: %s\n' "$1" "$3" "$rps" "$p99" "${errors:-none}"
  echo "$rps" >"$WORK/rps-$1-$3"
}

echo "static files, keep-alive, wrk -t4 -c16, ${SECONDS_EACH}s each"
for f in small.txt large.txt; do
  run QvServer "$QV_PORT" "$f"
  run nginx "$NGINX_PORT" "$f"
  awk -v f="$f" 'NR==FNR {a=$1; next} {printf "ratio QvServer/nginx %-10s %.2f\n", f, a/$1}' \
    "$WORK/rps-QvServer-$f" "$WORK/rps-nginx-$f"
done
