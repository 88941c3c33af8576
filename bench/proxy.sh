#!/usr/bin/env bash
# The reverse proxy: QvServer --config with one host whose proxy routes forward to nginx as the
# back end (a fixed small answer and a 1 GiB file) and to a python3-websockets echo server,
# beside nginx as the peer proxy (4 workers, access log off, its default proxy_pass: a new
# upstream connection per request, as ours), in the same run on loopback:
#   - wrk -t4 -c64 for the small answer: direct, through nginx, through ours (req/s, p50, p99,
#     and each proxy's own CPU time per request, which a loaded machine disturbs less);
#   - the 1 GiB file with curl -o /dev/null through each (MB/s), and our peak RSS before and after;
#   - 10,000 sequential 32-byte WebSocket echoes with the python3-websockets client (p50, p99),
#     direct, through nginx (proxy_http_version 1.1 with the upgrade headers) and through ours;
#   - the CPU time of each proxy over 10 s with 200 idle WebSockets open through it.
# Ours runs with 256 pool threads for the host: one WebSocket holds one of them for its whole
# life, so a host holds as many open WebSockets as it has pool threads (`workers`), and further
# ones wait in its queue. A per-client limit of 10,000 connections, and the node's log at "warn".
# Usage: bench/proxy.sh [build-dir] [seconds]     (a Release build of QvServer)
#        SMALL_ONLY=1 bench/proxy.sh ...   (the small answer only)
set -euo pipefail
BUILD=${1:-build-bench}
SECONDS_EACH=${2:-10}
QV="$BUILD/src/bin/site/QvServer"
[ -x "$QV" ] || { echo "build $QV first (make bench, or a Release build)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh bench)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
PY=/usr/bin/python3  # Debian's, with python3-websockets
"$PY" -c 'import websockets' || { echo "python3-websockets is missing (scripts/install-deps.sh test)" >&2; exit 1; }

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

wait_port() {  # port path: until it answers 200
  for _ in $(seq 200); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/$2")" = 200 ] && return 0
    sleep 0.05
  done
  echo "port $1 never answered /$2 with 200" >&2
  exit 1
}

BACK=$(free_port) PEER=$(free_port) OURS=$(free_port) WS=$(free_port)
mkdir -p "$WORK/files" "$WORK/backend" "$WORK/peer"
truncate -s 1G "$WORK/files/big.bin"

nginx_conf() {  # dir port body
  cat >"$1/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  server {
    listen 127.0.0.1:$2;
$3
  }
}
CONF
}
nginx_conf "$WORK/backend" "$BACK" "    root $WORK/files;
    location = /small { default_type text/plain; return 200 'a small fixed answer of forty-two bytes..\n'; }"
nginx_conf "$WORK/peer" "$PEER" "    location / { proxy_pass http://127.0.0.1:$BACK; proxy_buffering on; }
    location /ws {
      proxy_pass http://127.0.0.1:$WS;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \"upgrade\";
      proxy_read_timeout 600s;
    }"
"$NGINX" -p "$WORK/backend" -c "$WORK/backend/nginx.conf" &
PIDS+=($!)
"$NGINX" -p "$WORK/peer" -c "$WORK/peer/nginx.conf" &
PEER_PID=$!
PIDS+=("$PEER_PID")

cat >"$WORK/echo.py" <<'PY'
import asyncio, sys, websockets
async def echo(ws, path):
    async for message in ws:
        await ws.send(message)
async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1]), max_queue=None):
        await asyncio.Future()
asyncio.run(main())
PY
"$PY" "$WORK/echo.py" "$WS" &
PIDS+=($!)

mkdir -p "$WORK/node/sites/p/private/config"
echo "site p" >"$WORK/node/sites/p/index.html"
cat >"$WORK/node/server.json" <<JSON
{"schema": 1, "logs": {"level": "warn"},
 "defaults": {"workers": 16, "queue": 1024, "per_ip": {"connections": 10000}},
 "hosts": [{"name": "p", "root": "sites/p"}]}
JSON
cat >"$WORK/node/sites/p/private/config/host.json" <<JSON
{"schema": 1, "name": "p", "domains": ["127.0.0.1"], "default": true, "workers": 256, "queue": 1024,
 "per_ip": {"connections": 10000}, "listen": {"http": ["127.0.0.1:$OURS"]},
 "routes": [{"path": "/small", "proxy": {"upstream": "http://127.0.0.1:$BACK"}},
            {"path": "/big.bin", "proxy": {"upstream": "http://127.0.0.1:$BACK"}},
            {"path": "/ws", "proxy": {"upstream": "http://127.0.0.1:$WS"}}]}
JSON
"$QV" --config "$WORK/node/server.json" >"$WORK/node/out" 2>"$WORK/node/err" &
QV_PID=$!
PIDS+=("$QV_PID")
for port in "$BACK" "$PEER" "$OURS"; do wait_port "$port" small; done

HZ=$(getconf CLK_TCK)
NGINX_WORKERS=$(pgrep -P "$PEER_PID" | tr '\n' ' ')
echo "== small answer, wrk -t4 -c64, ${SECONDS_EACH}s each (CPU: the proxy's own, per request)"
declare -A RPS CPU
for side in "direct:$BACK:" "nginx:$PEER:$PEER_PID $NGINX_WORKERS" "ours:$OURS:$QV_PID"; do
  IFS=: read -r name port pids <<<"$side"
  # shellcheck disable=SC2086
  [ -n "$pids" ] && start=$(cpu_ticks $pids)
  out=$(wrk -t4 -c64 -d"${SECONDS_EACH}s" --latency "http://127.0.0.1:$port/small")
  RPS[$name]=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu=""
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    CPU[$name]=$(awk -v t=$(($(cpu_ticks $pids) - start)) -v hz="$HZ" -v n="$requests" 'BEGIN {printf "%.1f", t / hz / n * 1e6}')
    cpu="CPU ${CPU[$name]} us/req"
  fi
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors|Non-2xx/ {sub(/^ */, ""); printf "%s; ", $0}' <<<"$out")
  printf '%-7s %12s req/s   p50 %-9s p99 %-9s %-18s %s\n' "$name" "${RPS[$name]}" "$p50" "$p99" "$cpu" "${errors:-no errors}"
done
awk -v a="${RPS[ours]}" -v b="${RPS[nginx]}" -v c="${CPU[ours]}" -v d="${CPU[nginx]}" \
  'BEGIN {printf "ratio ours/nginx req/s %.2f, CPU per request %.2f\n", a/b, c/d}'
[ "${SMALL_ONLY:-}" = 1 ] && exit 0

rss() { awk '/VmHWM/ {print $2}' "/proc/$QV_PID/status"; }
echo "== 1 GiB file, curl -o /dev/null"
declare -A MBS
for side in direct:$BACK nginx:$PEER ours:$OURS; do
  name=${side%%:*} port=${side#*:}
  before=$(rss)
  speed=$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$port/big.bin")
  MBS[$name]=$(awk -v s="$speed" 'BEGIN {printf "%.0f", s / 1e6}')
  printf '%-7s %6s MB/s   our peak RSS %s KiB -> %s KiB\n' "$name" "${MBS[$name]}" "$before" "$(rss)"
done
awk -v a="${MBS[ours]}" -v b="${MBS[nginx]}" 'BEGIN {printf "ratio ours/nginx MB/s %.2f\n", a/b}'

cat >"$WORK/ws_client.py" <<'PY'
import asyncio, sys, time, websockets
async def main(port, n):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None) as ws:
        times = []
        message = b"x" * 32
        for _ in range(n):
            t = time.perf_counter()
            await ws.send(message)
            await ws.recv()
            times.append(time.perf_counter() - t)
    times.sort()
    print(f"{times[len(times) // 2] * 1e6:.0f} {times[int(len(times) * 0.99)] * 1e6:.0f}")
asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
PY
echo "== WebSocket, 10,000 sequential 32-byte echoes (microseconds)"
declare -A P50
for side in direct:$WS nginx:$PEER ours:$OURS; do
  name=${side%%:*} port=${side#*:}
  read -r p50 p99 < <("$PY" "$WORK/ws_client.py" "$port" 10000)
  P50[$name]=$p50
  printf '%-7s p50 %6s us   p99 %6s us\n' "$name" "$p50" "$p99"
done
awk -v a="${P50[ours]}" -v b="${P50[nginx]}" 'BEGIN {printf "ratio ours/nginx WebSocket p50 %.2f\n", a/b}'

cat >"$WORK/ws_idle.py" <<'PY'
import asyncio, sys, websockets
async def main(port, n, hold):
    sockets = [await websockets.connect(f"ws://127.0.0.1:{port}/ws", ping_interval=None) for _ in range(n)]
    print("open", flush=True)
    await asyncio.sleep(hold)
    for ws in sockets:
        await ws.close()
asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])))
PY
echo "== CPU over 10 s with 200 idle WebSockets"
for side in "nginx:$PEER:$PEER_PID $NGINX_WORKERS" "ours:$OURS:$QV_PID"; do
  IFS=: read -r name port pids <<<"$side"
  count=200
  "$PY" "$WORK/ws_idle.py" "$port" "$count" 14 >"$WORK/idle-$name" &
  idle_pid=$!
  for _ in $(seq 200); do grep -q open "$WORK/idle-$name" 2>/dev/null && break; sleep 0.05; done
  # shellcheck disable=SC2086
  start=$(cpu_ticks $pids)
  sleep 10
  # shellcheck disable=SC2086
  end=$(cpu_ticks $pids)
  wait "$idle_pid" || true
  awk -v n="$name" -v c="$count" -v t=$((end - start)) -v hz="$HZ" \
    'BEGIN {printf "%-7s %3d idle sockets: %.2f CPU seconds in 10 s (%.1f%% of a core)\n", n, c, t / hz, t / hz * 10}'
done
