#!/bin/bash
# TLS handshakes per second (openssl s_time -new) and the download speed of a 10 MiB body over
# HTTPS, for our TLS layer (qv_tls_test_server: the connection loop over ServerTlsStream) and for
# nginx (4 workers, access log off) with the same certificate, in the same run.
#   bench/tls.sh [BUILD_DIR]      (SECONDS_EACH=10 by default)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
SECONDS_EACH=${SECONDS_EACH:-10}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON >/dev/null
cmake --build "$BUILD" --target qv_tls_test_server >/dev/null

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user
qv_pid=""
ngx_pid=""
cleanup() {
  [ -n "$qv_pid" ] && kill "$qv_pid" 2>/dev/null || true
  [ -n "$ngx_pid" ] && kill "$ngx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
bash "$ROOT/qvserver/tests/tls/support/make_test_certs.sh" "$work" >/dev/null

# Our server; it runs until its standard input closes (the fifo's writer is this script).
mkfifo "$work/qv-in"
"$BUILD/qvserver/qv_tls_test_server" --cert "$work/shop-cert.pem" --key "$work/shop-key.pem" \
  <"$work/qv-in" >"$work/qv-out" 2>/dev/null &
qv_pid=$!
exec 3>"$work/qv-in"
for _ in $(seq 50); do grep -q PORT "$work/qv-out" && break; sleep 0.1; done
qv_port=$(awk '/PORT/ {print $2}' "$work/qv-out")

ngx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/www"
head -c $((10 << 20)) /dev/zero | tr '\0' b >"$work/www/big"
cat >"$work/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$ngx_port ssl;
    ssl_certificate $work/shop-cert.pem;
    ssl_certificate_key $work/shop-key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
    location = / { return 200 "hello\n"; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
ngx_pid=$!
sleep 1

handshakes() {
  openssl s_time -connect "127.0.0.1:$1" -new -time "$SECONDS_EACH" 2>/dev/null |
    awk '/connections in [0-9.]+ real seconds/ {print $1 / $4}' | tail -1
}
download() {
  local best=0
  for _ in 1 2 3 4 5; do
    s=$(curl -sk -o /dev/null -w '%{speed_download}' "https://127.0.0.1:$1/big")
    best=$(python3 -c "print(max($best, $s))")
  done
  python3 -c "print(f'{$best / 1048576:.0f}')"
}

printf '%-8s %22s %26s\n' server "handshakes/s (-new)" "10 MiB download (MiB/s)"
printf '%-8s %22s %26s\n' qv "$(handshakes "$qv_port")" "$(download "$qv_port")"
printf '%-8s %22s %26s\n' nginx "$(handshakes "$ngx_port")" "$(download "$ngx_port")"
exec 3>&-
