#!/usr/bin/env bash
# Starts the real peers that the tests talk to, when they are not running yet; may be run again
# at any time. scripts/stop-test-peers.sh stops them. Each peer has its own script under
# scripts/test-peers/ that says where its tests find it.
set -euo pipefail
cd "$(dirname "$0")"

# pebble (ACME) on https://localhost:14000/dir; see scripts/test-peers/pebble.sh.
test-peers/pebble.sh start
# PostgreSQL 15 on 127.0.0.1:55432; connection details in /tmp/qv-test-peers/postgres.env.
test-peers/postgres.sh start
