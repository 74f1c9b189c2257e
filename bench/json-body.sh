#!/usr/bin/env bash
# Parse and bind of a large JSON request body into its record (json::Unmarshal,
# what every handler does with a body), with this tree's JSON reader beside a
# baseline revision's, built the same way in the same run. Prints per body
# shape the median speed of 5 runs (megabytes per second of processor time,
# which a busy machine distorts less than the wall clock) and the process's peak memory while binding
# as a multiple of the body (the body itself counts 1). Not run by CI.
#
#   bench/json-body.sh [megabytes] [baseline-revision]   (defaults: 50, 697c361)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

mb=${1:-50}
base=${2:-697c361}
bash scripts/install-deps.sh
bench_workdir

compile() {  # source root, output
  # Every JSON source of the tree (one file in older revisions, several now).
  local sources=()
  for f in "$1"/tools/core/json*.cpp; do
    [[ $f == *_test.cpp ]] || sources+=("$f")
  done
  g++ -std=c++23 -O2 -DNDEBUG -I"$1" bench/json_body.cpp "${sources[@]}" "$1/tools/core/error.cpp" \
    -lboost_json -lfmt -o "$2"
}
extract_revision "$base" "$work/base" tools/core
compile "$work/base" "$work/base.bin"
compile . "$work/this.bin"

printf '%-8s %-10s %8s %10s %12s %8s\n' shape build "body MB" "MB/cpu-s" "peak KiB" "x body"
for shape in fields sql numbers; do
  for build in base this; do
    read -r size speed peak times < <("$work/$build.bin" "$shape" "$mb")
    label=$([ "$build" = base ] && echo "$base" || echo "this tree")
    printf '%-8s %-10s %8s %10s %12s %8s\n' "$shape" "$label" "$size" "$speed" "$peak" "$times"
  done
done
