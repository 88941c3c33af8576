#!/usr/bin/env bash
# Stops the peers that scripts/start-test-peers.sh started and removes what they kept.
set -uo pipefail
cd "$(dirname "$0")"
status=0

test-peers/pebble.sh stop || status=1
test-peers/postgres.sh stop || status=1

exit $status
