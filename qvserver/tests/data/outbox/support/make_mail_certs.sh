#!/bin/bash
# Makes the mail tests' certificates with the openssl tool in the folder given as the only
# argument: a test CA (ca.pem) with a server certificate for localhost and 127.0.0.1
# (server.pem, server-key.pem) and one for another name (wrongname.pem), an unrelated CA
# (other-ca.pem) with its own localhost certificate (other.pem), and ca-mixed.pem, the test
# CA beside a private key block.
set -euo pipefail
cd "$1"
gen() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "$@" 2>/dev/null; }
for ca in ca other-ca; do
  gen -x509 -keyout "$ca-key.pem" -subj "/CN=$ca test" -days 30 -out "$ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
done
leaf() {  # name ca san
  gen -keyout "$1-key.pem" -subj "/CN=$1" -out "$1.csr"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2-key.pem" -CAcreateserial -days 30 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
leaf server ca "DNS:localhost,IP:127.0.0.1"
leaf wrongname ca "DNS:elsewhere.example"
leaf other other-ca "DNS:localhost,IP:127.0.0.1"
cat server-key.pem ca.pem > ca-mixed.pem
