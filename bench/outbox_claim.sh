#!/bin/bash
# The outbox's claim through our client beside pgbench -f running the same statement, on a
# qv_outbox of 1,000,000 rows with 1% due, in the same run; prints the ratio and the plan.
#   bench/outbox_claim.sh [BUILD_DIR] [SECONDS]     (needs scripts/start-test-peers.sh)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
SECONDS_EACH=${2:-10}
[ -r /tmp/qv-test-peers/postgres.env ] || { echo "no test cluster: run scripts/start-test-peers.sh" >&2; exit 1; }
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON >/dev/null
cmake --build "$BUILD" -j3 --target outbox_claim >/dev/null
pgbench=$(ls /usr/lib/postgresql/*/bin/pgbench | tail -1)
"$BUILD/bench/outbox_claim" "$pgbench" "$SECONDS_EACH"
