#!/usr/bin/env bash
# Page calls through QvServer against the statements they run, on the test cluster, in the same
# run. A node with one host (a page-call route, a model and a query over a 200-row table, 64
# request threads, no per-client connection limit to speak of) on a database of its own, with a
# pool of 8 and then 64 connections:
#  - ours: wrk with a POST script (Origin, Content-Type, a signed-in session cookie) at 8 and 64
#    connections, for qv.whoami, a model "open" and a query list of 100 rows;
#  - the peer: pgbench (extended protocol) with the statements each call runs (the session
#    UPDATE ... RETURNING, then the runner's SELECT) at the same client counts;
#  - requests per second against pgbench's transactions per second as a ratio, and p99 of both;
#  - then the model "open" at 8 connections while a second wrk sends qv.login (the right
#    password, one 600,000-iteration check each) at 16 connections, pool 8: its p99 and how many
#    of its answers weren't 200 (the 503s of a pool that stayed busy). Each wrk thread signs in
#    to ten accounts of its own in turn (80 logins in all), so no login has more tries at once
#    than the sign-in limit allows and every answer is a real sign-in: the address's own limit
#    (30 tries at once) stays above the 16 connections.
# Usage: bench/page_calls.sh [build-dir] [seconds]     (a Release build: make bench)
set -euo pipefail
BUILD=${1:-build-bench}
SECONDS_EACH=${2:-10}
QV="$BUILD/src/bin/site/QvServer"
[ -x "$QV" ] || { echo "build $QV first (make bench)" >&2; exit 1; }
ENV_FILE=/tmp/qv-test-peers/postgres.env
[ -r "$ENV_FILE" ] || { echo "no test cluster: run scripts/start-test-peers.sh" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: scripts/install-deps.sh bench" >&2; exit 1; }
pgbench=$(ls /usr/lib/postgresql/*/bin/pgbench | tail -1)

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

env_value() { sed -n "s/^$1=//p" "$ENV_FILE"; }
export PGHOST=$(env_value PGHOST) PGPORT=$(env_value PGPORT) PGUSER=$(env_value QV_PG_SUPERUSER)
export PGPASSWORD=$(env_value QV_PG_SUPERUSER_PASSWORD) PGSSLMODE=disable
DB="qv_calls_bench_$$"
psql -qAt -d postgres -c "CREATE DATABASE $DB" >/dev/null
drop_db() { psql -qAt -d postgres -c "DROP DATABASE IF EXISTS $DB WITH (FORCE)" >/dev/null || true; }
trap 'cleanup; drop_db' EXIT
export PGDATABASE=$DB
psql -qAt -c "CREATE TABLE items (id serial PRIMARY KEY, name text, qty int);
  INSERT INTO items (name, qty) SELECT 'item ' || g, g FROM generate_series(1, 200) g;" >/dev/null

PORT=$(free_port)
SITE="$WORK/node/sites/s"
mkdir -p "$SITE/private/config" "$SITE/private/defs"
echo "site s" >"$SITE/index.html"
echo '{"model": "Item", "table": "items", "fields": ["name", "qty"]}' >"$SITE/private/defs/items.json"
echo '{"query": "Items", "table": "items", "columns": ["id", "name", "qty"], "sort": ["id"], "limit": 100}' \
  >"$SITE/private/defs/item_list.json"
cat >"$SITE/private/config/host.json" <<JSON
{"schema": 1, "name": "s", "domains": ["s.test"], "listen": {"http": ["127.0.0.1:$PORT"]},
 "workers": 64, "queue": 1024, "per_ip": {"connections": 10000},
 "routes": [{"path": "/app", "qv": {}}],
 "resources": {"items": {"source": "model", "path": "private/defs/items.json"},
               "item_list": {"source": "query", "path": "private/defs/item_list.json"}}}
JSON

start_node() {  # start_node <pool size>: QvServer over the node folder; sets NODE_PID
  cat >"$WORK/node/server.json" <<JSON
{"schema": 1, "logs": {"level": "warn"},
 "defaults": {"workers": 64, "queue": 1024, "per_ip": {"connections": 10000}},
 "connection": {"url": "postgres://$PGUSER@$PGHOST:$PGPORT/$DB", "password": "\${env:QV_BENCH_DB_PASSWORD}",
                "pool": $1},
 "hosts": [{"name": "s", "root": "sites/s"}]}
JSON
  QV_BENCH_DB_PASSWORD=$PGPASSWORD "$QV" --config "$WORK/node/server.json" 2>"$WORK/node.err" &
  NODE_PID=$!
  PIDS+=("$NODE_PID")
  for _ in $(seq 200); do
    curl -s -o /dev/null -H "Host: s.test" "http://127.0.0.1:$PORT/" && return 0
    sleep 0.05
  done
  echo "QvServer didn't start: $(cat "$WORK/node.err")" >&2
  exit 1
}
stop_node() { kill -TERM "$NODE_PID"; wait "$NODE_PID" || true; }

# One account (a real 600,000-iteration hash, made by Python's PBKDF2) and its session cookie.
HASH=$(python3 -c 'import base64, hashlib, os
salt = os.urandom(16)
key = hashlib.pbkdf2_hmac("sha256", b"bench long password", salt, 600000, 32)
print("pbkdf2-sha256$600000$" + base64.b64encode(salt).decode() + "$" + base64.b64encode(key).decode())')
call() {  # call <name> <data JSON> [cookie]: the whole answer, headers included
  curl -s -i -H "Host: s.test" -H "Origin: http://s.test" -H "Content-Type: application/json" \
    ${3:+-H "Cookie: $3"} --data-binary "{\"function\":\"$1\",\"data\":$2}" "http://127.0.0.1:$PORT/app?/execute/$1"
}

# wrk's POST script for one call.
lua_for() {  # lua_for <file> <name> <data JSON> [cookie]
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.path = "/app?/execute/$2"
wrk.body = '{"function":"$2","data":$3}'
wrk.headers["Host"] = "s.test"
wrk.headers["Origin"] = "http://s.test"
wrk.headers["Content-Type"] = "application/json"
LUA
  [ -z "${4:-}" ] || printf 'wrk.headers["Cookie"] = "%s"\n' "$4" >>"$1"
}
# "<requests/s> <p99 ms> <non-2xx>" of one wrk run.
wrk_run() {  # wrk_run <lua> <connections> [seconds]
  local out threads=$(( $2 < 8 ? $2 : 8 ))
  out=$(wrk -t"$threads" -c"$2" -d"${3:-$SECONDS_EACH}s" --latency -s "$1" "http://127.0.0.1:$PORT" 2>&1)
  [ -z "${WRK_DEBUG:-}" ] || echo "$out" >&2
  local rps p99 bad
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} \
        else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; print v}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  echo "${rps:-0} ${p99:-0} ${bad:-0}"
}
# "<tps> <p99 ms>" of one pgbench run with per-transaction latencies.
pgbench_run() {  # pgbench_run <script> <clients>
  local jobs=$(( $2 < 8 ? $2 : 8 )) out tps p99
  rm -f "$WORK"/pgbench_log.*
  out=$(cd "$WORK" && "$pgbench" -n -M extended -c "$2" -j "$jobs" -T "$SECONDS_EACH" -l -f "$1" 2>&1)
  tps=$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' <<<"$out" | head -1)
  p99=$(cat "$WORK"/pgbench_log.* | awk '{print $3}' | sort -n |
        awk '{v[NR] = $1} END {i = int(0.99 * (NR - 1)) + 1; printf "%.2f", v[i] / 1000}')
  echo "${tps:-0} $p99"
}

start_node 8
call qv.whoami null >/dev/null  # the first session read makes the account tables
psql -qAt -c "INSERT INTO qv_users (host, login, password_hash, name) VALUES ('s', 'bench@x.test', '$HASH', 'Bench')" >/dev/null
# The sign-in phase's accounts: bench<thread>-<n>@x.test, n from 0 to 9, for wrk's 8 threads.
psql -qAt -c "INSERT INTO qv_users (host, login, password_hash, name)
  SELECT 's', 'bench' || t || '-' || n || '@x.test', '$HASH', 'Bench' FROM generate_series(0, 7) t, generate_series(0, 9) n" >/dev/null
COOKIE=$(call qv.login '{"login":"bench@x.test","password":"bench long password"}' |
         sed -n 's/^Set-Cookie: \(qv_session=[^;]*\).*/\1/p' | tr -d '\r')
[ -n "$COOKIE" ] || { echo "the bench account didn't sign in" >&2; exit 1; }
TOKEN_HASH=$(printf '%s' "${COOKIE#qv_session=}" | sha256sum | cut -d' ' -f1)
stop_node

lua_for "$WORK/whoami.lua" qv.whoami null "$COOKIE"
lua_for "$WORK/open.lua" items '{"command":"open","id":7}' "$COOKIE"
lua_for "$WORK/list.lua" item_list '{}' "$COOKIE"
# Each thread takes its own ten logins in turn.
lua_for "$WORK/login.lua" qv.login '{}'
cat >>"$WORK/login.lua" <<'LUA'
local threads = 0
function setup(thread)
  thread:set("thread_id", threads)
  threads = threads + 1
end
local n = 0
function request()
  n = n + 1
  local login = string.format("bench%d-%d@x.test", thread_id, n % 10)
  return wrk.format(nil, nil, nil,
    '{"function":"qv.login","data":{"login":"' .. login .. '","password":"bench long password"}}')
end
LUA
SESSION="UPDATE qv_sessions SET last_seen = now() WHERE id_hash = '$TOKEN_HASH' AND host = 's' AND proxy_by IS NULL
  AND last_seen > now() - make_interval(secs => 28800) RETURNING tenant, user_id, user_name, array_to_json(roles);"
printf '%s\n' "$SESSION" >"$WORK/whoami.sql"
printf '%s\nSELECT "id", "name", "qty" FROM "items" WHERE "id" = 7;\n' "$SESSION" >"$WORK/open.sql"
# The runner's own text for the list (the key, then the columns; ascending order puts NULLs first).
printf '%s\nSELECT "id", "id", "name", "qty" FROM "items" WHERE true ORDER BY "id" ASC NULLS FIRST, "id" LIMIT 100;\n' \
  "$SESSION" >"$WORK/list.sql"

echo "Page calls against pgbench with their statements (${SECONDS_EACH} s each)"
printf '%-5s %-10s %5s %12s %12s %7s %12s %12s\n' pool call conns "ours req/s" "pgbench tx/s" ratio "ours p99 ms" "pgb p99 ms"
for pool in ${POOLS:-8 64}; do
  start_node "$pool"
  for what in ${CALLS:-whoami open list}; do
    for conns in ${CONNS:-8 64}; do
      read -r rps p99 _ < <(wrk_run "$WORK/$what.lua" "$conns")
      read -r tps pgb_p99 < <(pgbench_run "$WORK/$what.sql" "$conns")
      ratio=$(awk -v a="$rps" -v b="$tps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
      printf '%-5s %-10s %5s %12.0f %12.0f %7s %12s %12s\n' "$pool" "$what" "$conns" "$rps" "$tps" "$ratio" "$p99" "$pgb_p99"
    done
  done
  stop_node
done

echo
echo "Model open at 8 connections while qv.login runs at 16 connections, pool 8"
start_node 8
wrk_run "$WORK/login.lua" 16 "$SECONDS_EACH" >"$WORK/login.out" &
LOGIN_PID=$!
read -r rps p99 bad < <(wrk_run "$WORK/open.lua" 8)
wait "$LOGIN_PID"
read -r login_rps login_p99 login_bad <"$WORK/login.out"
printf '%-8s %10s %10s %12s\n' "" "req/s" "p99 ms" "not 200"
printf '%-8s %10.0f %10s %12s\n' open "$rps" "$p99" "$bad"
printf '%-8s %10.0f %10s %12s\n' login "$login_rps" "$login_p99" "$login_bad"
stop_node
