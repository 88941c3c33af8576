#!/usr/bin/env bash
# The private PostgreSQL 15 cluster that the database tests talk to.
#   scripts/test-peers/postgres.sh start   reuse the running cluster, or make and start a new one
#   scripts/test-peers/postgres.sh stop    stop it and remove its folders
#
# The cluster listens on 127.0.0.1:55432 only, keeps everything under /tmp/qv-test-peers (never
# the system's own cluster), and runs as the postgres user when started by root. Tests find it
# through /tmp/qv-test-peers/postgres.env, one KEY=value a line (the value runs to the end of
# the line, unquoted):
#   PGHOST, PGPORT               where it listens
#   QV_PG_DIR                    the cluster folder (data, log, socket)
#   QV_PG_CA                     the CA that signed the server's certificate (DNS:localhost, IP:127.0.0.1)
#   QV_PG_OTHER_CA               an unrelated CA, for refusals
#   QV_PG_SUPERUSER, QV_PG_SUPERUSER_PASSWORD
#   QV_PG_<ROLE>_PASSWORD        for the roles below (test fixtures only, new for every cluster)
# Roles and how pg_hba.conf signs them in from 127.0.0.1 (the first matching line wins):
#   qv_tls       clear-text password, over TLS only (plain TCP is rejected)
#   qv_clear     clear-text password
#   qv_md5       md5 (its password is stored as md5)
#   qv_trust     trust
#   site_tls_shop  over TLS only (plain TCP is rejected), by scram-sha-256; the role a site
#                provisioning test makes
#   qv_scram, qv_saslprep (a password holding U+00A0 and U+00AD), postgres, any other: scram-sha-256
set -euo pipefail

root=/tmp/qv-test-peers
dir=$root/pg
tls=$root/pg-tls
env_file=$root/postgres.env
port=55432
bin=/usr/lib/postgresql/15/bin

as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

stop_cluster() {
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_postgres "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 ||
      as_postgres "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir" "$tls" "$env_file"
}

make_certificates() {
  mkdir -p "$tls"
  chmod 0755 "$tls"
  (
    cd "$tls"
    ca() {  # name, subject
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" \
        -subj "/CN=$2" -days 3650 -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign -out "$1.pem" 2>/dev/null
    }
    ca ca "qv test CA"
    ca other-ca "qv unrelated test CA"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
      -subj /CN=localhost -out server.csr 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
      > server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
      -extfile server.ext -out server.pem 2>/dev/null
    rm -f ca.key other-ca.key server.csr server.ext ca.srl
    chmod 0644 ca.pem other-ca.pem server.pem
    chmod 0600 server.key
    if [ "$(id -u)" -eq 0 ]; then chown postgres: server.key; fi
  )
}

# A running cluster made before a line joined pg_hba.conf gets it ahead of the catch-all line,
# and the server reads its configuration again.
ensure_hba_line() {  # line
  local hba=$dir/data/pg_hba.conf
  if ! as_postgres grep -qxF "$1" "$hba"; then
    as_postgres sed -i "/^host all all 127\.0\.0\.1\/32 scram-sha-256\$/i $1" "$hba"
    as_postgres "$bin/pg_ctl" -D "$dir/data" reload >/dev/null
  fi
}

start_cluster() {
  if [ -f "$env_file" ] && "$bin/pg_isready" -q -h 127.0.0.1 -p "$port"; then
    ensure_hba_line "hostnossl all site_tls_shop 127.0.0.1/32 reject"
    return 0
  fi
  stop_cluster
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
  chmod 0700 "$dir"
  make_certificates

  local pw_super pw_scram pw_tls pw_clear pw_md5 pw_saslprep
  pw_super=$(openssl rand -hex 16)
  pw_scram=$(openssl rand -hex 16)
  pw_tls=$(openssl rand -hex 16)
  pw_clear=$(openssl rand -hex 16)
  pw_md5=$(openssl rand -hex 16)
  pw_saslprep="nb$(printf '\xc2\xa0')sp$(printf '\xc2\xad')$(openssl rand -hex 8)"

  local pwfile=$dir/pwfile
  printf '%s\n' "$pw_super" > "$pwfile"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$pwfile"; fi
  as_postgres "$bin/initdb" -D "$dir/data" -U postgres --pwfile="$pwfile" -A scram-sha-256 -E UTF8 \
    --no-locale >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  rm -f "$pwfile"
  as_postgres tee "$dir/data/pg_hba.conf" >/dev/null <<'HBA'
local all all trust
hostssl all qv_tls 127.0.0.1/32 password
host all qv_tls 127.0.0.1/32 reject
host all qv_clear 127.0.0.1/32 password
host all qv_md5 127.0.0.1/32 md5
host all qv_trust 127.0.0.1/32 trust
hostnossl all site_tls_shop 127.0.0.1/32 reject
host all all 127.0.0.1/32 scram-sha-256
HBA
  as_postgres "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -o "-c listen_addresses=127.0.0.1 \
-c port=$port -c unix_socket_directories=$dir -c ssl=on -c ssl_cert_file=$tls/server.pem \
-c ssl_key_file=$tls/server.key -c max_connections=300 -c fsync=off -c log_statement=ddl" start \
    >/dev/null 9>&- || { cat "$dir/server.log" >&2; exit 1; }

  as_postgres "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U postgres -d postgres \
    -v scram="$pw_scram" -v tls="$pw_tls" -v clear="$pw_clear" -v md5="$pw_md5" \
    -v saslprep="$pw_saslprep" -f - <<'SQL'
CREATE ROLE qv_scram LOGIN PASSWORD :'scram';
CREATE ROLE qv_tls LOGIN PASSWORD :'tls';
CREATE ROLE qv_clear LOGIN PASSWORD :'clear';
CREATE ROLE qv_trust LOGIN;
CREATE ROLE qv_saslprep LOGIN PASSWORD :'saslprep';
SET password_encryption = 'md5';
CREATE ROLE qv_md5 LOGIN PASSWORD :'md5';
SQL

  cat > "$env_file.tmp" <<ENV
PGHOST=127.0.0.1
PGPORT=$port
QV_PG_DIR=$dir
QV_PG_CA=$tls/ca.pem
QV_PG_OTHER_CA=$tls/other-ca.pem
QV_PG_SUPERUSER=postgres
QV_PG_SUPERUSER_PASSWORD=$pw_super
QV_PG_SCRAM_PASSWORD=$pw_scram
QV_PG_TLS_PASSWORD=$pw_tls
QV_PG_CLEAR_PASSWORD=$pw_clear
QV_PG_MD5_PASSWORD=$pw_md5
QV_PG_SASLPREP_PASSWORD=$pw_saslprep
ENV
  chmod 0644 "$env_file.tmp"
  mv "$env_file.tmp" "$env_file"
}

mkdir -p "$root"
chmod 0755 "$root"
# One start or stop at a time, also from several checkouts (the server itself never holds the
# lock: its start closes the lock's descriptor).
exec 9>"$root/.postgres.lock"
flock 9
case "${1:-}" in
  start) start_cluster ;;
  stop) stop_cluster ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
