#!/usr/bin/env bash
# Builds the tests and programs with ThreadSanitizer in build-tsan/ (its own
# folder: the sanitizer cannot be combined with the others) and runs them
# against the test peers. Nearly every suite starts threads (servers, pools,
# the broker's I/O thread, the log queue), so all run unless a pattern picks
# some. A data race or a lock-order inversion that the sanitizer reports ends
# that test program with status 66, which fails its tests. Not run by CI: the
# build takes long and the tests run several times slower.
#
#   bash scripts/tsan.sh [PATTERN]   PATTERN: a ctest -R pattern (default: every test)
#   JOBS: parallel build jobs and test programs (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
pattern=${1:-}
jobs=${JOBS:-4}

bash scripts/install-deps.sh test
bash scripts/install-assets.sh >/dev/null

export CCACHE_BASEDIR="$PWD"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZT_TSAN=ON >/dev/null
nice ninja -C build-tsan -j"$jobs"

peers=$(bash scripts/test-peers.sh) || {
  echo "test peers did not start (see above): no test run" >&2
  exit 1
}
eval "$peers"
# second_deadlock_stack: both stacks of a lock-order inversion.
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:history_size=4}
export ZT_BIN_DIR="$PWD/build-tsan/bin"
args=(--test-dir build-tsan --output-on-failure -j "$jobs")
[ -z "$pattern" ] || args+=(-R "$pattern")
ctest "${args[@]}"
