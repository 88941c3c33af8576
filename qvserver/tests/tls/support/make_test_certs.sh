#!/bin/bash
# Makes the certificates and keys of the TLS tests with the openssl command-line tool, in the
# folder given as the only argument.
set -euo pipefail
cd "$1"
mkdir -p ca/newcerts
: > ca/index.txt
echo 01 > ca/serial
cat > ca.cnf <<'CNF'
[ca]
default_ca = d
[d]
dir = ./ca
database = ./ca/index.txt
new_certs_dir = ./ca/newcerts
serial = ./ca/serial
default_md = sha256
policy = p
unique_subject = no
copy_extensions = none
[p]
commonName = supplied
[san]
basicConstraints = CA:FALSE
subjectAltName = DNS:A.Test,DNS:b.test,IP:127.0.0.1
[critsan]
basicConstraints = CA:FALSE
subjectAltName = critical,DNS:crit.test
[cnonly]
basicConstraints = CA:FALSE
[req]
distinguished_name = dn
prompt = no
[dn]
CN = cn-only.test
CNF
openssl ecparam -name prime256v1 -genkey -noout -out ec.key 2>/dev/null          # SEC1
openssl pkcs8 -topk8 -nocrypt -in ec.key -out ec-pkcs8.key
openssl ecparam -name prime256v1 -genkey -noout -out other.key 2>/dev/null
openssl genrsa -traditional -out rsa.key 2048 2>/dev/null                         # PKCS #1
openssl req -new -key ec.key -config ca.cnf -out ec.csr
mk() {
  local name=$1 start=$2 end=$3 ext=$4
  local args=()
  if [ -n "$ext" ]; then args=(-extensions "$ext"); fi
  openssl ca -batch -config ca.cnf -selfsign -keyfile ec.key -in ec.csr -startdate "$start" \
    -enddate "$end" "${args[@]}" -notext -out "$name.pem" 2>/dev/null
  openssl x509 -in "$name.pem" -outform DER -out "$name.der"
}
mk san 20240101000000Z 20340101000000Z san
mk v1 20240101000000Z 20340101000000Z ""
mk expired 20200101000000Z 20210101000000Z san
mk future 20400101000000Z 20410101000000Z san
mk generalized 20240101000000Z 20510101123456Z san
mk critical 20240101000000Z 20340101000000Z critsan
mk cnonly 20240101000000Z 20340101000000Z cnonly
openssl req -x509 -key rsa.key -subj /CN=rsa.test -addext subjectAltName=DNS:rsa.test -days 30 \
  -out rsa.pem 2>/dev/null
# Server certificates for the name tests (valid now).
for n in shop other; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$n-key.pem" \
    -subj "/CN=$n.test" -addext "subjectAltName=DNS:$n.test" -days 30 -out "$n-cert.pem" 2>/dev/null
done
cat ec.key san.pem v1.pem > keyfirst.pem
