#!/usr/bin/env bash
# Installs the front-end assets served by the programs (pinned by the lock file).
# node_modules/ is rebuilt only when the lock file changed since the last
# install: several builds may read it at the same time, and npm ci empties it first.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f package-lock.json ]; then
  stamp=node_modules/.zt-lock.sha256
  want=$(sha256sum package-lock.json | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f node_modules/swagger-ui-dist/package.json ]; then
    exit 0
  fi
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  echo "$want" >"$stamp"
fi
