#!/usr/bin/env bash
# TLS handshakes per second on one node listener with 50 hosts, each with its own certificate
# files, the server name rotating over the 50 names (bench/tls_handshake_client: OpenSSL, 8
# threads, full handshakes, no session reuse), beside nginx (4 workers, access log off) with
# the same 50 server_name blocks and certificates, in the same run. Also the CPU time each
# server spent per handshake.
# Usage: bench/node_tls.sh [build-dir] [seconds]     (a Release build with -DQV_BENCH=ON)
set -euo pipefail
BUILD=${1:-build-bench}
SECONDS_EACH=${2:-10}
QV="$BUILD/src/bin/site/QvServer"
CLIENT="$BUILD/bench/tls_handshake_client"
for f in "$QV" "$CLIENT"; do
  [ -x "$f" ] || { echo "build $f first (make bench)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
HOSTS=50
THREADS=8

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

QV_TLS=$(free_port) QV_HTTP=$(free_port) NGINX_TLS=$(free_port)
mkdir -p "$WORK/certs" "$WORK/node/sites" "$WORK/nginx"
NAMES=()
SERVERS=""
for i in $(seq 0 $((HOSTS - 1))); do
  name="h$i.test"
  NAMES+=("$name")
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj "/CN=$name" \
    -addext "subjectAltName=DNS:$name" -keyout "$WORK/certs/$name.key" -out "$WORK/certs/$name.pem" 2>/dev/null
  SERVERS+="  server {
    listen 127.0.0.1:$NGINX_TLS ssl;
    server_name $name;
    ssl_certificate $WORK/certs/$name.pem;
    ssl_certificate_key $WORK/certs/$name.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / { return 200 'site\n'; }
  }
"
done

python3 - "$WORK/node" "$WORK/certs" "$HOSTS" "$QV_HTTP" "$QV_TLS" <<'PY'
import json, os, sys
d, certs, n, http, https = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
hosts = []
for i in range(n):
    name = f"h{i}"
    hosts.append({"name": name, "root": f"sites/{name}"})
    site = os.path.join(d, "sites", name)
    os.makedirs(os.path.join(site, "private", "config"), exist_ok=True)
    host = {"schema": 1, "name": name, "domains": [f"{name}.test"], "workers": 8, "queue": 1024,
            "per_ip": {"connections": 10000}, "redirect_http": False, "default": i == 0,
            "certificate": {"cert": f"{certs}/{name}.test.pem", "key": f"{certs}/{name}.test.key"},
            "listen": {"http": [f"127.0.0.1:{http}"], "https": [f"127.0.0.1:{https}"]}}
    with open(os.path.join(site, "private", "config", "host.json"), "w") as f:
        json.dump(host, f)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write("site\n")
server = {"schema": 1, "hosts": hosts, "logs": {"level": "warn"},
          "defaults": {"workers": 16, "queue": 1024, "per_ip": {"connections": 10000}}}
with open(os.path.join(d, "server.json"), "w") as f:
    json.dump(server, f)
PY

cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  ssl_session_cache off;
  ssl_session_tickets off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
$SERVERS}
CONF

"$QV" --config "$WORK/node/server.json" >"$WORK/node/out" 2>"$WORK/node/err" &
QV_PID=$!
PIDS+=("$QV_PID")
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
answers() { [ "$(curl -sk -o /dev/null -w '%{http_code}' --resolve "h49.test:$1:127.0.0.1" "https://h49.test:$1/")" = 200 ]; }
for _ in $(seq 400); do answers "$QV_TLS" && answers "$NGINX_TLS" && break; sleep 0.05; done
answers "$QV_TLS" || { echo "the node didn't serve h49.test over https:" >&2; cat "$WORK/node/err" >&2; exit 1; }

HZ=$(getconf CLK_TCK)
echo "TLS handshakes, $HOSTS names rotating, $THREADS client threads, ${SECONDS_EACH}s each"
declare -A RATE
for side in "QvServer:$QV_TLS:$QV_PID" "nginx:$NGINX_TLS:$NGINX_PID $(pgrep -P "$NGINX_PID" | tr '\n' ' ')"; do
  IFS=: read -r name port pids <<<"$side"
  # shellcheck disable=SC2086
  before=$(cpu_ticks $pids)
  out=$("$CLIENT" 127.0.0.1 "$port" "$SECONDS_EACH" "$THREADS" "${NAMES[@]}")
  # shellcheck disable=SC2086
  after=$(cpu_ticks $pids)
  count=$(awk '{print $2}' <<<"$out")
  RATE[$name]=$(awk '{print $8}' <<<"$out")
  awk -v n="$name" -v o="$out" -v t=$((after - before)) -v hz="$HZ" -v c="$count" \
    'BEGIN {printf "%-9s %s   server CPU %.0f us per handshake\n", n, o, t / hz / c * 1e6}'
done
awk -v a="${RATE[QvServer]}" -v b="${RATE[nginx]}" 'BEGIN {printf "ratio QvServer/nginx handshakes/s %.2f\n", a/b}'
