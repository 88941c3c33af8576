#!/usr/bin/env bash
# Static files: QvServer beside nginx (4 worker processes, sendfile on, keepalive_requests 100
# like our 100 requests a connection), the same folder, 1 KiB, 100 KiB and 1 MiB files with
# keep-alive, wrk at 16 and 64 connections, in the same run, in single-site mode and node mode.
# Single-site mode: both sides log every request to a file, QvServer's console line (standard
# error redirected) and nginx's access log. At 16 connections (single-site mode's per-address
# limit) QvServer runs in single-site mode; at 64 the same serving core runs as
# bench/fixed_answer_server with the folder and the per-client limit raised.
# Node mode: QvServer --config with one host, h0.test, serving the same folder on one listener,
# 64 workers and the per-client limit raised, writing its access file as always (logs/hosts/h0/);
# nginx answers h0.test from a server_name block with its own access log file; wrk sends
# Host: h0.test to both. Servers and wrk are pinned to their own cores
# (SERVER_CPUS, CLIENT_CPUS); the runs alternate A B A B and the best of each is kept. The CPU a
# request costs is the server's user+system time over the run divided by its requests.
# Usage: bench/static.sh [build-dir] [seconds] [rounds]     (a Release build of QvServer)
#        FILES="small.txt" CONNS="16" MODES="node" bench/static.sh ...   (some of the cases only;
#        MODES is "single node" unless told; each mode takes 4 minutes at 10 s and 2 rounds)
set -euo pipefail
BUILD=${1:-build-bench}
SECONDS_EACH=${2:-10}
ROUNDS=${3:-2}
MODES=${MODES:-single node}
for mode in $MODES; do
  [[ $mode == single || $mode == node ]] || { echo "unknown mode $mode (single, node)" >&2; exit 1; }
done
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
QV="$BUILD/src/bin/site/QvServer"
CORE="$BUILD/bench/fixed_answer_server"
for p in "$QV" "$CORE"; do
  [ -x "$p" ] || { echo "build $p first (make bench, or a Release build)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh bench)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx's workers run as another user when it is started as root
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # port [host]: until small.txt is answered with 200
  local host=()
  [ -n "${2:-}" ] && host=(-H "Host: $2")
  for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "${host[@]}" "http://127.0.0.1:$1/small.txt")" = 200 ] && return
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2; return 1
}

mkdir -p "$WORK/site"
text_file() {  # bytes name: that many bytes of base64 text
  head -c $(($1 * 3 / 4 + 3)) /dev/urandom | base64 -w 0 >"$WORK/$2.tmp"
  head -c "$1" "$WORK/$2.tmp" >"$WORK/site/$2"
  rm "$WORK/$2.tmp"
}
text_file 1024 small.txt
text_file 102400 large.txt
text_file 1048576 huge.txt

has_mode() { [[ " $MODES " == *" $1 "* ]]; }
touch "$WORK/qv-console.log" "$WORK/core-console.log"
if has_mode single; then
  QV_PORT=$(free_port)
  SITE_ROOT="$WORK/site" SITE_HTTP="127.0.0.1:$QV_PORT" SITE_NO_MODEL=1 \
    taskset -c "$SERVER_CPUS" "$QV" >"$WORK/qv.out" 2>"$WORK/qv-console.log" &
  QV_PID=$!
  PIDS+=("$QV_PID")

  taskset -c "$SERVER_CPUS" "$CORE" 64 "$WORK/site" >"$WORK/core.out" 2>"$WORK/core-console.log" &
  CORE_PID=$!
  PIDS+=("$CORE_PID")
  for _ in $(seq 100); do grep -q listening "$WORK/core.out" 2>/dev/null && break; sleep 0.1; done
  CORE_PORT=$(awk '/listening/ {n=split($2, a, ":"); print a[n]}' "$WORK/core.out")
fi

# The node (bench/node_config.sh).
# shellcheck source=bench/node_config.sh
source "$(dirname "$0")/node_config.sh"
NODE_HOST=h0.test
if has_mode node; then
  NODE_PORT=$(free_port)
  write_node_config "$WORK" "$NODE_HOST" "$NODE_PORT"
  taskset -c "$SERVER_CPUS" "$QV" --config "$WORK/node/server.json" >"$WORK/node/out" 2>"$WORK/node/err" &
  NODE_PID=$!
  PIDS+=("$NODE_PID")
fi

NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log $WORK/nginx/logs/access.log;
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
  server {
    listen 127.0.0.1:$NGINX_PORT;
    server_name $NODE_HOST;
    root $WORK/site;
    access_log $WORK/nginx/logs/node-access.log;
  }
}
CONF
taskset -c "$SERVER_CPUS" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
wait_for "$NGINX_PORT"
if has_mode single; then wait_for "$QV_PORT"; wait_for "$CORE_PORT"; fi
if has_mode node; then wait_for "$NODE_PORT" "$NODE_HOST" || { cat "$WORK/node/err" >&2; exit 1; }; fi

TICK=$(getconf CLK_TCK)
cpu_ticks() {  # pid...: user+system ticks of these processes and their children processes
  local total=0 pid
  for pid in "$@" $(pgrep -P "$(IFS=,; echo "$*")" 2>/dev/null || true); do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$pid/stat")))
  done
  echo "$total"
}
micros() {  # a wrk latency such as 812.00us, 1.23ms or 2.00s, in microseconds
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) f = 1; else if (t ~ /ms$/) f = 1000; else if (t ~ /s$/) f = 1000000; else f = 1; printf "%.0f", v * f }'
}

run() {  # side port file connections pid [host] -> "rps p99_us cpu_us_per_request errors"
  local out rps p99 errors before after requests host=()
  [ -n "${6:-}" ] && host=(-H "Host: $6")
  before=$(cpu_ticks "$5")
  out=$(taskset -c "$CLIENT_CPUS" wrk -t4 -c"$4" -d"${SECONDS_EACH}s" --latency "${host[@]}" "http://127.0.0.1:$2/$3")
  after=$(cpu_ticks "$5")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  p99=$(micros "$(awk '$1=="99%" {print $2}' <<<"$out")")
  errors=$(awk '/Socket errors/ {sub(/^ *Socket errors: */, ""); gsub(/ /, ""); print}' <<<"$out")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "$1 answered $3 with errors: $(grep 'Non-2xx' <<<"$out")" >&2
    exit 1
  fi
  awk -v r="$rps" -v p="$p99" -v d="$((after - before))" -v n="$requests" -v t="$TICK" -v e="${errors:-none}" \
    'BEGIN { printf "%s %s %.1f %s\n", r, p, (n > 0 ? d * 1000000 / t / n : 0), e }'
}

printf 'static files, keep-alive, wrk -t4, %ss each, best of %s alternating runs, servers on CPUs %s, wrk on %s\n' \
  "$SECONDS_EACH" "$ROUNDS" "$SERVER_CPUS" "$CLIENT_CPUS"
printf '%-10s %3s | %10s %8s %7s | %10s %8s %7s | %5s %5s %5s\n' file conns "ours r/s" "p99 us" "cpu us" \
  "nginx r/s" "p99 us" "cpu us" rate p99 cpu
row() {  # mode file connections: the best of ROUNDS alternating runs of each side, as one line
  local mode=$1 f=$2 c=$3 port pid host="" a b best_ours="0 0 0 none" best_nginx="0 0 0 none"
  if [ "$mode" = node ]; then port=$NODE_PORT pid=$NODE_PID host=$NODE_HOST
  elif [ "$c" -le 16 ]; then port=$QV_PORT pid=$QV_PID; else port=$CORE_PORT pid=$CORE_PID; fi
  for _ in $(seq "$ROUNDS"); do
    a=$(run QvServer "$port" "$f" "$c" "$pid" "$host")
    b=$(run nginx "$NGINX_PORT" "$f" "$c" "$NGINX_PID" "$host")
    awk -v x="$a" -v y="$best_ours" 'BEGIN { split(x, p); split(y, q); exit !(p[1] + 0 > q[1] + 0) }' && best_ours=$a
    awk -v x="$b" -v y="$best_nginx" 'BEGIN { split(x, p); split(y, q); exit !(p[1] + 0 > q[1] + 0) }' && best_nginx=$b
  done
  awk -v f="$f" -v c="$c" -v a="$best_ours" -v b="$best_nginx" 'BEGIN {
    split(a, o); split(b, n)
    printf "%-10s %3s | %10s %8s %7s | %10s %8s %7s | %5.2f %5.2f %5.2f", f, c, o[1], o[2], o[3], n[1], n[2], n[3],
      o[1] / n[1], o[2] / (n[2] > 0 ? n[2] : 1), o[3] / (n[3] > 0 ? n[3] : 1)
    if (o[4] != "none" || n[4] != "none") printf "   socket errors: ours %s, nginx %s", o[4], n[4]
    printf "\n" }'
}

for mode in $MODES; do
  if [ "$mode" = single ]; then
    echo "single-site mode (at 64 connections: bench/fixed_answer_server); nginx's default server"
  else
    echo "node mode, one host, Host: $NODE_HOST, its access file on; nginx's server_name block"
  fi
  for f in ${FILES:-small.txt large.txt huge.txt}; do
    for c in ${CONNS:-16 64}; do row "$mode" "$f" "$c"; done
  done
done
echo "rate: ours/nginx requests/s (aim >= 1.0); p99 and cpu: ours/nginx (lower is better)"
if has_mode single; then
  echo "single-site console lines written: $(wc -l <"$WORK/qv-console.log") + $(wc -l <"$WORK/core-console.log"); nginx access lines: $(wc -l <"$WORK/nginx/logs/access.log")"
fi
if has_mode node; then
  echo "node access lines written: $(cat "$WORK"/node/logs/hosts/h0/access-*.jsonl 2>/dev/null | wc -l); nginx access lines: $(wc -l <"$WORK/nginx/logs/node-access.log")"
fi
