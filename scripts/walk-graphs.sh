#!/usr/bin/env bash
# Runs the dependency walk's random differential test on many graphs: each
# mixed graph's tree, report and asked entities are compared with the
# reference model. Not run by CI (the test itself runs a few dozen graphs).
#
#   scripts/walk-graphs.sh [GRAPHS [FIRST_SEED]]   (defaults: 10000 graphs from seed 1)
#   BUILD_DIR: the build folder (default build, the sanitizer build of scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
graphs=${1:-10000}
seed=${2:-1}
build=${BUILD_DIR:-build}
export CCACHE_BASEDIR="$PWD"
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZT_SANITIZE=ON >/dev/null
ninja -C "$build" depsvc_dependencies_use_case_test >/dev/null
test_bin=$(find "$build" -name depsvc_dependencies_use_case_test -type f -perm -u+x | head -n 1)
ZT_WALK_GRAPHS=$graphs ZT_WALK_SEED=$seed "$test_bin" \
  --gtest_filter='ReportOverTheWalk.RandomGraphsMatchTheReference' --gtest_brief=1
