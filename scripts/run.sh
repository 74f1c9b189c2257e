#!/usr/bin/env bash
# Installs what building and running need (no test or benchmark tools) when
# it is missing, builds the program (release) and starts
# questdb-extractor with its built-in defaults. Pass another program name
# (druid-extractor, dependency-service) as the first argument to start that one.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-questdb-extractor}

bash scripts/install-deps.sh
bash scripts/install-assets.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZT_TESTS=OFF >/dev/null
ninja -C build-release "$program"
exec "build-release/bin/$program" run
