#!/bin/bash
# The site checker's http_get against a local nginx (plain HTTP and TLS with a test certificate)
# beside curl fetching the same addresses in one process (Connection: close, no session reuse),
# in the same run: a 300,000-byte page, a 100 KB icon and a chain of five 301s. Prints the time
# per fetch and its ratio to curl's, the first https fetch against the later ones, and the peak
# RSS of the fetching run against a run that fetches nothing.
#   bench/site_check.sh [BUILD_DIR]      (COUNT=200 fetches of each address by default)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
COUNT=${COUNT:-200}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON >/dev/null
cmake --build "$BUILD" --target jix_site_fetch_bench >/dev/null
BIN="$BUILD/bench/jix_site_fetch_bench"

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user
ngx_pid=""
cleanup() {
  [ -n "$ngx_pid" ] && kill "$ngx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/www"
head -c 300000 /dev/zero | tr '\0' p >"$work/www/page"
head -c 102400 /dev/zero | tr '\0' i >"$work/www/icon"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
plain=$(free_port)
tls=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$plain;
    listen 127.0.0.1:$tls ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
    location = /r1 { return 301 /r2; }
    location = /r2 { return 301 /r3; }
    location = /r3 { return 301 /r4; }
    location = /r4 { return 301 /r5; }
    location = /r5 { return 301 /end; }
    location = /end { return 200 "ok\n"; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
ngx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$plain/end" && break
  sleep 0.05
done

now() { date +%s.%N; }
printf '%-34s %12s %12s %8s %16s\n' case "ms/fetch" "curl ms" ratio "first https ms"
for scheme in http https; do
  port=$plain
  [ "$scheme" = https ] && port=$tls
  for path in page icon r1; do
    url="$scheme://127.0.0.1:$port/$path"
    line=$("$BIN" "$work/cert.pem" "$COUNT" "$url")
    ours=$(sed 's/.*mean_ms=//' <<<"$line")
    first=$(sed 's/.*first_ms=\([0-9.]*\).*/\1/' <<<"$line")
    : >"$work/curl.cfg"
    for _ in $(seq "$COUNT"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >>"$work/curl.cfg"; done
    start=$(now)
    curl -s -L -K "$work/curl.cfg" -H 'Connection: close' --no-sessionid --cacert "$work/cert.pem"
    end=$(now)
    theirs=$(python3 -c "print(($end - $start) * 1000 / $COUNT)")
    printf '%-34s %12.3f %12.3f %8.2f %16s\n' "$scheme /$path" "$ours" "$theirs" \
      "$(python3 -c "print($ours / $theirs)")" "$([ "$scheme" = https ] && echo "$first" || echo -)"
  done
done

rss() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {print $2 + 0}'; }
base=$(rss "$BIN" "$work/cert.pem" 0)
busy=$(rss "$BIN" "$work/cert.pem" 20 "https://127.0.0.1:$tls/page")
echo "peak RSS: $busy KiB fetching the page, $base KiB without a fetch: $((busy - base)) KiB more" \
  "(the caps: 307,200 + 16,384 body bytes and a head of at most 81,921)"
