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
# have none. Each graph runs in a process of its own. Last, "one large answer
# @1s": the service itself over HTTP, with walk_timeout 1, asked about a
# widget whose manager answers 2,000,000 records (114 MiB) of
# dashboard-project dependants (bench/dependency_platform.py plays the
# platform): the seconds until its answer, the service's CPU seconds and
# peak memory, and the answer's status (the figures of one request each).
# Not run by CI.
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
  "chains 20000 10" "chains 2000 120" "hub 15 10" "hub 16 1 + project" "one large answer @1s")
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
  CCACHE_BASEDIR=$1 release_build "$1" "$2" dependency-walk-bench dependency-service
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

# The platform of "one large answer": sets platform_port (its discovery
# service). Started once, before the cases run, by the script's own shell.
platform_port=
start_platform() {
  python3 bench/dependency_platform.py 2000000 >"$work/platform.port" 2>"$work/platform.err" &
  pids+=($!)
  local i
  for ((i = 0; i < 600; i++)); do
    [ -s "$work/platform.port" ] && break
    sleep 0.1
  done
  platform_port=$(cat "$work/platform.port")
  [ -n "$platform_port" ] || { cat "$work/platform.err" >&2; exit 1; }
}

cpu_ticks() {  # pid: its user and system time so far, in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}

# As run, for "one large answer @Ss": one request to the service of the
# build of the bench program given, over HTTP ("-" for the calls; the
# outcome is the answer's status, "refused" for an error answer).
run_http() {  # bench binary, case
  local bin p=ZENTRAVELA_DEPENDENCY_SERVICE port dead pid before after mib status seconds
  bin=$(dirname "$1")/dependency-service
  [[ $2 =~ @([0-9]+)s$ ]] || { echo "- - - - failed(bound)"; return; }
  port=$(free_port)
  dead=$(free_port)
  env "${p}_HTTP_PORT=$port" "${p}_HTTP_HOST=127.0.0.1" \
    "${p}_DISCOVERY_URL=http://127.0.0.1:$platform_port" "${p}_LOG_PATH=$work/service.log" \
    "${p}_RABBIT_MQ_PORT=$dead" "${p}_LIMITS_WALK_TIMEOUT=${BASH_REMATCH[1]}" \
    "$bin" --config "$work/none.json" run >"$work/service.out" 2>&1 &
  pid=$!
  if ! wait_for -f "http://127.0.0.1:$port/api/health-check" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "- - - - failed(start)"
    return
  fi
  before=$(cpu_ticks "$pid")
  read -r status seconds <<<"$(curl -s -o "$work/answer" -w '%{http_code} %{time_total}' \
    "http://127.0.0.1:$port/api/v1/entity/widget/deleted/1/dependencies?token=bench")"
  after=$(cpu_ticks "$pid")
  mib=$(awk '/^VmHWM:/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("error", ""))' \
    "$work/answer" >"$work/why" 2>/dev/null || cp "$work/answer" "$work/why"
  local outcome=$status
  [ "$status" = 200 ] || outcome=refused
  echo "$(printf '%.3f' "$seconds") $(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.2f", t / hz}') $mib - $outcome"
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
header="$(printf '%-20s' graph)"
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
  if [[ $c == "one large answer"* ]]; then
    start_platform
    break
  fi
done
for c in "${cases[@]}"; do
  line="$(printf '%-20s' "$c")"
  # The builds run one after another for each case, so that a busier
  # moment of the machine falls on all of them alike.
  for bin in "${before_bins[@]}" "$after_bin"; do
    if [[ $c == "one large answer"* ]]; then
      read -r s cpu mib calls outcome <<<"$(run_http "$bin" "$c")"
    else
      read -r s cpu mib calls outcome <<<"$(run "$bin" "$c")"
    fi
    note "$outcome"
    line+=" | $(figures "$s" "$cpu" "$mib" "$calls" "$outcome")"
  done
  echo "$line"
done
for ((i = 0; i < ${#notes[@]}; i++)); do echo "[$i] ${notes[i]}"; done
