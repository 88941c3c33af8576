#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing or benchmarking needs.
# Idempotent: only missing packages are installed, and apt's lists are refreshed only then.
#   scripts/install-deps.sh build|test|fuzz|bench ...
set -euo pipefail

build_pkgs=(cmake ninja-build g++ pkg-config ccache
  libsqlite3-dev sqlite3 libonig-dev libssl-dev openssl libicu-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  ca-certificates)
test_pkgs=(curl python3 python3-cryptography sqlite3 openssl
  qpdf poppler-utils fonts-urw-base35)
test_pkgs+=(pebble)  # the ACME test server and its DNS peer (pebble-challtestsrv)
# The PostgreSQL test cluster (scripts/test-peers/postgres.sh).
test_pkgs+=(postgresql-15 postgresql-client-15)
test_pkgs+=(tzdata)  # the time zones the calendar's end-to-end test runs under
fuzz_pkgs=(clang-16 libclang-rt-16-dev)
bench_pkgs=(wrk nginx-light hyperfine linux-perf)
# libpq: the PostgreSQL client benchmark's peer, never linked into the product.
bench_pkgs+=(libpq-dev)

wanted=()
for group in "${@:-build}"; do
  case "$group" in
    build) wanted+=("${build_pkgs[@]}") ;;
    test) wanted+=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
    fuzz) wanted+=("${fuzz_pkgs[@]}") ;;
    bench) wanted+=("${build_pkgs[@]}" "${bench_pkgs[@]}") ;;
    *) echo "install-deps: unknown group '$group' (build, test, fuzz, bench)" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Remove duplicates while keeping the order.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
echo "install-deps: installing ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
