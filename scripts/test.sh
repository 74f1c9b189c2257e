#!/usr/bin/env bash
# Installs what is missing (the build's packages and the tests': the peers,
# GoogleTest, Chromium, ...), builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, starts the test peers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test
bash scripts/install-assets.sh

# Paths relative to the checkout, so a fresh clone elsewhere reuses the compiler cache
# (the units of ZT_UNITY=ON name their sources by full path: those it reuses only at
# the same path). ZT_UNITY=ON compiles each target as one unit: quicker from an empty
# cache (CI), slower after a change to one file.
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZT_SANITIZE=ON -DZT_UNITY="${ZT_UNITY:-OFF}" >/dev/null
ninja -C build

# Not `eval "$(...)"`: that hides the script's status, and a peer that did not
# start would turn into many tests failing for want of it. Its own error is on
# standard error already.
peers=$(bash scripts/test-peers.sh) || {
  echo "test peers did not start (see above): no test run" >&2
  exit 1
}
eval "$peers"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ZT_BIN_DIR="$PWD/build/bin"
ctest --test-dir build --output-on-failure -j "$(nproc)"
