#!/usr/bin/env bash
# The server's main job on an embedded default.
set -euo pipefail
build=$1
exe="$build/src/bin/site/QvServer"
if [ ! -x "$exe" ]; then
  echo "QvServer is not built yet" >&2
  exit 1
fi
exec "$exe"
