#!/usr/bin/env bash
# Starts the real peers that the tests talk to, when they are not running yet. Every peer keeps
# its state, logs and pid files in its own folder under /tmp/qv-test-peers; the processes named
# by those pid files are what scripts/stop-test-peers.sh stops.
# Each later peer (PostgreSQL, the SMTP server) adds its own block here.
set -euo pipefail

PEERS_DIR=${QV_TEST_PEERS_DIR:-/tmp/qv-test-peers}
mkdir -p "$PEERS_DIR"

# Whether the pid file names a live process running `program`.
peer_running() { # pidfile program
  local pid
  [[ -s "$1" ]] || return 1
  pid=$(cat "$1")
  [[ "$pid" =~ ^[0-9]+$ ]] && [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == *"/$2" ]]
}

# --- pebble: the ACME test server, with pebble-challtestsrv as its DNS ---------------------
# Directory https://localhost:14000/dir, management https://127.0.0.1:15000, HTTP-01 checks
# on port 5002 of whatever address challtestsrv gives (tests register their own names with
# POST http://127.0.0.1:8055/add-a). Its listener is trusted only through test-root.pem.
start_pebble() {
  local dir="$PEERS_DIR/pebble"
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
start_pebble
# --- end of pebble -------------------------------------------------------------------------

exit 0
