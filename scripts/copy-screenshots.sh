#!/usr/bin/env bash
# Copies the guide's screenshots from what the browser tests saved under <build>/test-output
# (console_browser_e2e.py and site_admin_browser_e2e.py) into docs/images/. Run it after those
# tests: scripts/copy-screenshots.sh [build folder, default build]. No test writes into docs/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
out="$here/docs/images"
mkdir -p "$out"
copy() {  # <test-output folder> <shot> <name in docs/images>
  local from="$build/test-output/$1/$2.png"
  if [ ! -f "$from" ]; then
    echo "missing $from: run the browser tests first" >&2
    exit 1
  fi
  cp "$from" "$out/$3.png"
}
for scheme in light dark; do
  copy console_browser "sites-$scheme-1280" "console-sites-$scheme"
  copy console_browser "log-$scheme-1280" "console-log-$scheme"
  copy console_browser "accounts-$scheme-1280" "console-accounts-$scheme"
  copy site_admin_browser "overview-$scheme-1280" "site-admin-overview-$scheme"
  copy site_admin_browser "accounts-$scheme-1280" "site-admin-accounts-$scheme"
  copy site_admin_browser "worker-$scheme-1280" "site-admin-worker-$scheme"
done
echo "copied the screenshots into $out"
