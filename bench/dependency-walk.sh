#!/usr/bin/env bash
# Time and peak memory of one dependency report (walk and masks) over
# generated graphs answered by in-process fakes of the manager and dashboard
# services: 1,000 / 10,000 / 100,000 entities (a data set with n/2 widgets,
# each with a project), a widget with 999,999 projects (1,000,000 distinct
# entities, the most a walk may hold), ladders of 16, 20, 24 and 120 layers
# (two entities per layer, each depending on both of the layer above, each
# layer of its own type), typed ladders of 16, 20, 40 and 120 layers (the
# two rungs of a layer of two types of their own, so that every way up has
# its own set of types) and a widget with 300,000 projects of which one heads
# a chain of 1 or 50 entities (one pass per link, beside a wide finished
# part of the tree). Then the graphs whose cost grows with other things than
# their distinct entities: "hub M R" (M layers of two entities of the types
# T-j and U-j above one hub, which lists a T-j entity for every j and R
# leaves: 2^M ways down to the hub, each with its own set of types), "hub M R
# D" (the R leaf rows naming only D leaves), "asks M" (the hub without
# leaves, each of its T-j entities heading a cycle through B-j) and "types N"
# (a widget with N dependants, each of a type of its own), "hub M R +
# project" (the hub also lists a project), and "chains W D" (a widget with W
# chains of D entities, each level a type of its own, each chain ending with
# a project: one pass per level, as most platform data have). A case ending in
# "@Ss" runs with a walk time bound of S seconds (walk_timeout); the others
# have none. Each graph runs in a process of its own. Not run by CI.
#
#   bench/dependency-walk.sh
#   CASES=<regex>         only the cases matching it (e.g. CASES='^(hub|asks|types) ')
#   BEFORE_REF=<git ref>..  also builds the same bench program on each of
#                         these commits' walk (in a temporary copy, refs
#                         separated by blanks) and prints their figures
#                         beside this tree's, in the order given.
#   LIMIT_SECONDS, LIMIT_MIB: every run is cut off after LIMIT_SECONDS
#                         (default 120) or at LIMIT_MIB of memory (default 4096)
#   BUILD_DIR: the release build folder (default build-release)
#   JOBS: parallel build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
root=$PWD

limit_seconds=${LIMIT_SECONDS:-120}
limit_mib=${LIMIT_MIB:-4096}
cases=("entities 1000" "entities 10000" "entities 100000" "fan 999999" "ladder 16" "ladder 20"
  "ladder 24" "ladder 120" "typed-ladder 16" "typed-ladder 20" "typed-ladder 40" "typed-ladder 120"
  "fan-chain 1" "fan-chain 50" "hub 10 30000" "hub 10 40000 10" "asks 14" "hub 11 20000 @1s"
  "asks 15 @1s" "types 160000 @1s" "chains 2000 30" "chains 2000 60" "chains 500 200"
  "chains 20000 10" "chains 2000 120" "hub 15 10" "hub 16 1 + project")
if [ -n "${CASES:-}" ]; then
  selected=()
  for c in "${cases[@]}"; do
    if [[ $c =~ $CASES ]]; then selected+=("$c"); fi
  done
  cases=("${selected[@]}")
  [ ${#cases[@]} -gt 0 ] || { echo "no case matches CASES=$CASES" >&2; exit 2; }
fi

build_bench() {  # source dir, build dir
  # Paths relative to the tree, so the two trees share the compiler cache.
  CCACHE_BASEDIR=$1 release_build "$1" "$2" dependency-walk-bench
}

bench_install
build=${BUILD_DIR:-build-release}
build_bench "$root" "$root/$build"
after_bin=$root/$build/bin/dependency-walk-bench

bench_workdir

before_refs=()
before_bins=()
read -r -a before_refs <<<"${BEFORE_REF:-}"
for ((b = 0; b < ${#before_refs[@]}; b++)); do
  dir=$work/before-$b
  extract_revision "${before_refs[b]}" "$dir"
  # The bench program only uses the walk's and the report's interfaces,
  # which the old code has too.
  mkdir -p "$dir/platform/backend/service/dependency-service/bench"
  cp -r platform/backend/service/dependency-service/bench/walk-bench \
    "$dir/platform/backend/service/dependency-service/bench/"
  [ -d node_modules ] && cp -r node_modules "$dir/"
  build_bench "$dir" "$dir/build-release"
  before_bins+=("$dir/build-release/bin/dependency-walk-bench")
done

# Prints "seconds cpu-seconds peak-MiB calls outcome" (outcome: the number
# of entities in the report, "refused" when a limit refused it, "cut-off" past
# LIMIT_SECONDS or "failed(status)"). Why a run was refused or failed goes to
# $work/why.
run() {  # binary, case ("kind n.." with an optional "@Ss" at the end)
  local bin=$1 args out status
  read -r -a args <<<"$2"
  if [[ ${args[-1]} =~ ^@([0-9.]+)s$ ]]; then
    args=(-t "${BASH_REMATCH[1]}" "${args[@]:0:${#args[@]}-1}")
  fi
  set +e
  out=$( (ulimit -v $((limit_mib * 1024)); timeout "$limit_seconds" "$bin" "${args[@]}") 2>"$work/why")
  status=$?
  set -e
  if [ $status -eq 124 ]; then echo ">${limit_seconds}s - - - cut-off"; return; fi
  if [ $status -ne 0 ]; then echo "- - - - failed(${status})"; return; fi
  echo "$out" | awk '{print $1, $6, $2, $4, $5}'
}

# Sets outcome to the run's outcome; for a refused or failed run, with the
# number of the note that says why (the innermost cause of its first line).
notes=()
note() {  # outcome
  outcome=$1
  case $1 in
    refused | failed*) ;;
    *) return ;;
  esac
  local why i
  why=$(head -n 1 "$work/why")
  why=${why##*failed: }
  for ((i = 0; i < ${#notes[@]}; i++)); do
    [ "${notes[i]}" = "$why" ] && break
  done
  [ "$i" -eq ${#notes[@]} ] && notes+=("$why")
  outcome="$1[$i]"
}

# Wall time depends on how busy the machine is; CPU time less so.
figures() { printf '%8s %8s %9s %6s %14s' "$@"; }
header="$(printf '%-19s' graph)"
for ref in "${before_refs[@]}"; do
  header+=" | $(figures "$ref s" "cpu s" "peak MiB" calls outcome)"
done
if [ ${#before_refs[@]} -gt 0 ]; then
  header+=" | $(figures "after s" "cpu s" "peak MiB" calls outcome)"
else
  header+=" | $(figures seconds "cpu s" "peak MiB" calls outcome)"
fi
echo "$header"
for c in "${cases[@]}"; do
  line="$(printf '%-19s' "$c")"
  # The builds run one after another for each case, so that a busier
  # moment of the machine falls on all of them alike.
  for bin in "${before_bins[@]}" "$after_bin"; do
    read -r s cpu mib calls outcome <<<"$(run "$bin" "$c")"
    note "$outcome"
    line+=" | $(figures "$s" "$cpu" "$mib" "$calls" "$outcome")"
  done
  echo "$line"
done
for ((i = 0; i < ${#notes[@]}; i++)); do echo "[$i] ${notes[i]}"; done
