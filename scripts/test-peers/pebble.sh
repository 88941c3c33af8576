#!/usr/bin/env bash
# The ACME test server that the ACME tests talk to: pebble, with pebble-challtestsrv as its DNS.
#   scripts/test-peers/pebble.sh start   reuse the running pair, or start it
#   scripts/test-peers/pebble.sh stop    stop exactly the processes its pid files name, and
#                                        remove its folder
#
# Everything lives in /tmp/qv-test-peers/pebble: a test root (test-root.pem) and the leaf of
# pebble's listener for localhost and 127.0.0.1 that it signed, pebble's config, logs and pid
# files. Directory https://localhost:14000/dir (trusted only through test-root.pem), management
# https://127.0.0.1:15000 (roots/0 is pebble's issuing root, for checking issued chains in tests
# only). Pebble checks HTTP-01 on port 5002 of whatever address challtestsrv gives; tests
# register their own names with POST http://127.0.0.1:8055/add-a (no AAAA answers).
set -euo pipefail

PEERS_DIR=${QV_TEST_PEERS_DIR:-/tmp/qv-test-peers}
dir=$PEERS_DIR/pebble

# Whether the pid file names a live process running `program`.
peer_running() { # pidfile program
  local pid
  [[ -s "$1" ]] || return 1
  pid=$(cat "$1")
  [[ "$pid" =~ ^[0-9]+$ ]] && [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == *"/$2" ]]
}

start_pebble() {
  mkdir -p "$dir"
  if [[ ! -s "$dir/test-root.pem" || ! -s "$dir/localhost.pem" ]]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
      -subj "/CN=QvServer pebble test root" -keyout "$dir/test-root-key.pem" \
      -out "$dir/test-root.pem" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
      -keyout "$dir/localhost-key.pem" -out "$dir/localhost.csr" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
      >"$dir/localhost.ext"
    openssl x509 -req -in "$dir/localhost.csr" -CA "$dir/test-root.pem" -CAkey "$dir/test-root-key.pem" \
      -CAcreateserial -days 3650 -extfile "$dir/localhost.ext" -out "$dir/localhost.pem" 2>/dev/null
  fi
  cat >"$dir/pebble-config.json" <<JSON
{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
  "certificate": "$dir/localhost.pem", "privateKey": "$dir/localhost-key.pem",
  "httpPort": 5002, "tlsPort": 5001, "ocspResponderURL": "", "externalAccountBindingRequired": false}}
JSON
  if ! peer_running "$dir/challtestsrv.pid" pebble-challtestsrv; then
    (cd "$dir" && exec setsid pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 "" \
      -dns01 127.0.0.1:8053 -management 127.0.0.1:8055 -http01 "" -https01 "" -tlsalpn01 "" \
      >"$dir/challtestsrv.log" 2>&1 </dev/null) &
    echo $! >"$dir/challtestsrv.pid"
  fi
  if ! peer_running "$dir/pebble.pid" pebble; then
    (cd "$dir" && PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 PEBBLE_AUTHZREUSE=0 exec setsid pebble \
      -config "$dir/pebble-config.json" -dnsserver 127.0.0.1:8053 -strict=false \
      >"$dir/pebble.log" 2>&1 </dev/null) &
    echo $! >"$dir/pebble.pid"
  fi
  local deadline=$((SECONDS + 30))
  until curl -sf --max-time 2 --cacert "$dir/test-root.pem" https://localhost:14000/dir >/dev/null &&
    curl -sf --max-time 2 -o /dev/null -X POST -d '{"host":"ready.test."}' http://127.0.0.1:8055/clear-a; do
    if ((SECONDS >= deadline)); then
      echo "start-test-peers: pebble did not answer on https://localhost:14000/dir" >&2
      cat "$dir/pebble.log" "$dir/challtestsrv.log" >&2 || true
      return 1
    fi
    sleep 0.2
  done
}

stop_peer() { # pidfile program
  local pid
  [[ -s "$1" ]] || return 0
  pid=$(cat "$1")
  if peer_running "$1" "$2"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      [[ -e "/proc/$pid" ]] || break
      sleep 0.1
    done
  fi
  rm -f "$1"
}

stop_pebble() {
  stop_peer "$dir/pebble.pid" pebble
  stop_peer "$dir/challtestsrv.pid" pebble-challtestsrv
  rm -rf "$dir"
}

case "${1:-}" in
  start) start_pebble ;;
  stop) stop_pebble ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
