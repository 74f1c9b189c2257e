#!/usr/bin/env bash
# Installs the front-end assets served by the programs (pinned by the lock file).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
