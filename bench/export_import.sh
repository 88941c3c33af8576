#!/usr/bin/env bash
# vault.import and vault.export of 10,000 records, and a 50 MiB import's peak memory, against the
# sqlite3 program, openssl kdf and python3's json.load (bench/export_import_driver.py). Runs in a
# folder on a real disk, not tmpfs: the fsyncs are part of what is measured.
#   bench/export_import.sh build-bench [work folder on a real disk]
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
parent=${2:-/var/tmp}
if [ "$(stat -f -c %T "$parent")" = tmpfs ]; then
  echo "export_import: $parent is a tmpfs; name a folder on a real disk" >&2
  exit 2
fi
work=$(mktemp -d "$parent/jix-export-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
QV_BINARY_DIR=$(cd "$build" && pwd) /usr/bin/python3 "$here/export_import_driver.py" "$work"
# The export's PBKDF2 alone against openssl kdf at the same count (the same job as a sign-in's).
if [ -x "$build/bench/jix_key_record_bench" ]; then
  "$build/bench/jix_key_record_bench"
else
  echo "export_import: build $build/bench/jix_key_record_bench for the PBKDF2 ratio" >&2
fi
