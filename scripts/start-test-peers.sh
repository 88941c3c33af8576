#!/usr/bin/env bash
# Starts the real peers that the tests talk to, when they are not running yet.
# Each later peer (PostgreSQL, the ACME test server, the SMTP server) adds its start here.
set -euo pipefail
exit 0
