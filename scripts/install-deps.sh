#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing or benchmarking needs.
# Idempotent: only missing packages are installed, and apt's lists are refreshed only then.
#   scripts/install-deps.sh build|test|fuzz|bench ...
set -euo pipefail

build_pkgs=(cmake ninja-build g++ pkg-config ccache
  libsqlite3-dev sqlite3 libonig-dev libssl-dev openssl libicu-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  ca-certificates)
build_pkgs+=(libsystemd-dev)  # sd_notify: the service mode's reports to systemd
build_pkgs+=(mold)  # the linker (QV_LINKER in cmake/qv.cmake)
test_pkgs=(curl python3 python3-cryptography sqlite3 openssl nodejs
  qpdf poppler-utils fonts-urw-base35)
test_pkgs+=(pebble)  # the ACME test server and its DNS peer (pebble-challtestsrv)
test_pkgs+=(python3-numpy)  # the float64 reference of the forward pass
# The PostgreSQL test cluster (scripts/test-peers/postgres.sh), and the pg_dump, pg_restore and
# psql the guide's backup and restore recipes run.
test_pkgs+=(postgresql-15 postgresql-client-15)
test_pkgs+=(tzdata)  # the time zones the calendar's end-to-end test runs under
test_pkgs+=(faketime)  # a pinned clock: the due tasks and the saved certificates near their end
test_pkgs+=(strace)  # the system calls a write or an import makes
test_pkgs+=(iproute2 util-linux)  # ip, unshare and setpriv: a network namespace of a test's own, a capability
test_pkgs+=(systemd)  # systemd-analyze: the shipped units' verify and security rating
test_pkgs+=(dash)  # Debian's sh: the guide's recipes run under it, as an operator's sh -e runs them
test_pkgs+=(python3-websockets)  # the WebSocket echo back end and client of the proxy tests
test_pkgs+=(python3-aiosmtpd)  # the mail server the SMTP client and the outbox send to
test_pkgs+=(chromium)  # a real browser's Origin and cookies on the page calls (headless)
# The browser tests of the console and its library: chromium driven through its driver by
# selenium, headless; the Liberation fonts make the screenshots readable.
test_pkgs+=(chromium-driver python3-selenium fonts-liberation)
# clang compiles the sanitizer builds the tests run on; llvm's symbolizer gives their reports
# file and line.
test_pkgs+=(clang-16 libclang-rt-16-dev llvm)
test_pkgs+=(stress-ng)  # load pinned to the cores a loaded run of the suite is given
fuzz_pkgs=(clang-16 libclang-rt-16-dev)
bench_pkgs=(wrk nginx-light hyperfine linux-perf libopenblas-dev)
# libpq: the PostgreSQL client benchmark's peer, never linked into the product.
bench_pkgs+=(libpq-dev)
# GNU time: the peak memory of the site checker's benchmark.
bench_pkgs+=(time)
# A pinned clock and the fsync count of the export and import benchmark.
bench_pkgs+=(faketime strace)
# Instruction counts of one request, repeatable on a loaded machine (callgrind).
bench_pkgs+=(valgrind)

# The npm reference tools of the model tests (src/tests/reference), from the committed lock file.
npm_tools=0
install_npm_tools() {
  [ "$npm_tools" -eq 1 ] || return 0
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/src/tests/reference"
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "install-deps: the model tests need node 20 or later and npm; node or npm is missing" >&2
    exit 1
  fi
  local major
  major="$(node -p 'process.versions.node.split(".")[0]')"
  if [ "$major" -lt 20 ]; then
    echo "install-deps: the model tests need node 20 or later; this is node $(node --version)" >&2
    exit 1
  fi
  [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ] && return 0
  echo "install-deps: npm ci in src/tests/reference" >&2
  # The reference engine (node-llama-cpp) runs its prebuilt CPU binary only: nothing is
  # downloaded or built at install time.
  (cd "$dir" && NODE_LLAMA_CPP_SKIP_DOWNLOAD=true npm ci --ignore-scripts --no-audit --no-fund >/dev/null)
}

wanted=()
for group in "${@:-build}"; do
  case "$group" in
    build) wanted+=("${build_pkgs[@]}") ;;
    test) wanted+=("${build_pkgs[@]}" "${test_pkgs[@]}"); npm_tools=1 ;;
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
[ ${#missing[@]} -eq 0 ] && { install_npm_tools; exit 0; }

# Remove duplicates while keeping the order.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
echo "install-deps: installing ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
install_npm_tools
