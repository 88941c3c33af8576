#!/usr/bin/env bash
# Stops the peers that scripts/start-test-peers.sh started: exactly the processes named by the
# pid files under the peers' folder, each only while it still runs the program it was started as.
set -uo pipefail

PEERS_DIR=${QV_TEST_PEERS_DIR:-/tmp/qv-test-peers}

stop_peer() { # pidfile program
  local pid
  [[ -s "$1" ]] || return 0
  pid=$(cat "$1")
  if [[ "$pid" =~ ^[0-9]+$ ]] && [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == *"/$2" ]]; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do
      [[ -e "/proc/$pid" ]] || break
      sleep 0.1
    done
  fi
  rm -f "$1"
}

stop_peer "$PEERS_DIR/pebble/pebble.pid" pebble
stop_peer "$PEERS_DIR/pebble/challtestsrv.pid" pebble-challtestsrv
exit 0
