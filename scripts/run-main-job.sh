#!/usr/bin/env bash
# The server's main job: single-site mode serving the demo site on http://127.0.0.1:8080 until
# Ctrl+C. The model API stays off (SITE_NO_MODEL=1) until this build can load a model.
set -euo pipefail
build=$1
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exe="$build/src/bin/site/QvServer"
if [ ! -x "$exe" ]; then
  echo "QvServer is not built yet" >&2
  exit 1
fi
export SITE_ROOT="${SITE_ROOT:-$here/examples/demo-site}"
export SITE_HTTP="${SITE_HTTP:-127.0.0.1:8080}"
export SITE_NO_MODEL="${SITE_NO_MODEL:-1}"
echo "QvServer: the demo site on http://${SITE_HTTP/127.0.0.1/localhost}/ (Ctrl+C stops it)" >&2
exec "$exe"
