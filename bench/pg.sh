#!/bin/bash
# Our PostgreSQL client beside its peers, against the test cluster, in the same run:
#  - round trips: N threads looping `SELECT $1::int` through our pool, against
#    pgbench -M extended with the same statement, for N = 1, 8 and 64 (transactions per second
#    as a ratio, and p50/p99 latency; pgbench's from its per-transaction log);
#  - a 100,000-row, ten-column result: our fetch into rows (and the JSON stage) against libpq's
#    PQexecParams and PQgetvalue on every cell, with each program's peak memory.
#   bench/pg.sh [BUILD_DIR]      (SECONDS_EACH=10 by default; needs scripts/start-test-peers.sh)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
SECONDS_EACH=${SECONDS_EACH:-10}
ENV_FILE=/tmp/qv-test-peers/postgres.env
[ -r "$ENV_FILE" ] || { echo "no test cluster: run scripts/start-test-peers.sh" >&2; exit 1; }
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON >/dev/null
cmake --build "$BUILD" --target pg_query >/dev/null
ours="$BUILD/bench/pg_query"
pgbench=$(ls /usr/lib/postgresql/*/bin/pgbench | tail -1)

PGHOST=$(sed -n 's/^PGHOST=//p' "$ENV_FILE")
PGPORT=$(sed -n 's/^PGPORT=//p' "$ENV_FILE")
PGPASSWORD=$(sed -n 's/^QV_PG_SCRAM_PASSWORD=//p' "$ENV_FILE")
export PGHOST PGPORT PGPASSWORD PGUSER=qv_scram PGDATABASE=postgres PGSSLMODE=disable

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '\\set x random(1, 1000000)\nSELECT :x::int;\n' >"$work/select.sql"

# p50 and p99 of pgbench's per-transaction log (third field: latency in microseconds).
percentiles() { sort -n | awk '{v[NR]=$1} END {i50=int(0.50*(NR-1))+1; i99=int(0.99*(NR-1))+1; print v[i50], v[i99]}'; }

echo "Round trips, SELECT \$1::int (${SECONDS_EACH} s each)"
printf '%-5s %12s %12s %7s %16s %16s\n' N "ours tx/s" "pgbench tx/s" ratio "ours p50/p99 us" "pgb p50/p99 us"
for n in 1 8 64; do
  read -r our_tps our_p50 our_p99 < <("$ours" roundtrip "$n" "$SECONDS_EACH")
  jobs=$(( n < 8 ? n : 8 ))
  rm -f "$work"/pgbench_log.*
  out=$(cd "$work" && "$pgbench" -n -M extended -c "$n" -j "$jobs" -T "$SECONDS_EACH" -l -f select.sql 2>&1)
  pgb_tps=$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' <<<"$out" | head -1)
  read -r pgb_p50 pgb_p99 < <(cat "$work"/pgbench_log.* | awk '{print $3}' | percentiles)
  ratio=$(awk -v a="$our_tps" -v b="$pgb_tps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf '%-5s %12.0f %12.0f %7s %16s %16s\n' "$n" "$our_tps" "$pgb_tps" "$ratio" \
    "$our_p50/$our_p99" "$pgb_p50/$pgb_p99"
done

echo
echo "A 100,000-row, ten-column result"
read -r our_fetch our_json our_rss < <("$ours" rows ours)
read -r lib_fetch _ lib_rss < <("$ours" rows libpq)
ratio=$(awk -v a="$our_fetch" -v b="$lib_fetch" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
printf '%-22s %14s %14s %7s\n' "" "ours" "libpq" ratio
printf '%-22s %14.0f %14.0f %7s\n' "fetch rows/s" "$our_fetch" "$lib_fetch" "$ratio"
printf '%-22s %14.0f %14s\n' "JSON rows/s" "$our_json" "-"
printf '%-22s %14s %14s\n' "peak memory KiB" "$our_rss" "$lib_rss"
