#!/usr/bin/env bash
# Concurrent load-data streams: N clients (curl) each stream the same
# 5-column query result (int8, float8, text, timestamp, bool) at once through
# one questdb-extractor, beside N floor programs run at once
# (bench/load-data-floor.cpp: libpq in single-row mode, the same rows written
# as JSON into chunks of the same size, no HTTP) and beside the same program
# built from baseline revisions, all in the same run. For each N, every
# contender runs once per round, in an order that turns each round; a figure
# is the time from the start of the N streams until the last has its last
# byte, and the best of the rounds counts. Prints, for each N, the best times,
# the ratios to the floor and to the first baseline, the least CPU time (user
# + system) of the extractor or of all N floor programs, which stays readable
# when the machine is busy and wall times scatter, and each extractor's peak
# resident memory. Every answer must have as many bytes as the floor's output,
# and one answer of each program the floor's very bytes. Not run by CI.
#
#   bench/load-data-streams.sh [rows] [limit] [rounds]   (defaults: 1000000, 10000 and 3)
#   STREAMS: the numbers of concurrent streams (default "1 8 16")
#   BUILD_DIR: the release build folder (default build-release)
#   BEFORE_REF: the baseline revisions, blank-separated (default 7d094ee);
#               "none" leaves the baselines out
#   BASE_BUILD_DIRS: release build folders of those revisions, built already,
#               in the same order ("-" for one to build here)
#   CPUS: a CPU list (taskset -c) for the extractors and the floor programs
#
# Uses the loopback PostgreSQL test server of scripts/test-peers.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

rows=${1:-1000000}
limit=${2:-10000}
rounds=${3:-3}
read -r -a streams <<<"${STREAMS:-1 8 16}"
read -r -a revs <<<"${BEFORE_REF:-7d094ee}"
[ "${revs[0]:-}" = none ] && revs=()
read -r -a base_dirs <<<"${BASE_BUILD_DIRS:-}"
build=${BUILD_DIR:-build-release}
program=questdb-extractor
extractor_prefix "$program"
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")

bench_install
test_database
release_build . "$build" "$program"
load_data_floor "$build/bench"

bench_workdir
ulimit -n 65536 2>/dev/null || true
table=bench_streams_$$
on_exit() { "${psql_cmd[@]}" -q -c "DROP TABLE IF EXISTS $table" 2>/dev/null || true; }

# The contenders: the floor, this tree, then each baseline.
names=(floor "this tree")
bins=("" "$build/bin/$program")
for i in "${!revs[@]}"; do
  dir=${base_dirs[$i]:--}
  if [ "$dir" = - ]; then
    echo "building ${revs[$i]} ..." >&2
    extract_revision "${revs[$i]}" "$work/base-$i"
    dir=$work/base-$i/build-release
    release_build "$work/base-$i" "$dir" "$program"
  fi
  names+=("${revs[$i]}")
  bins+=("$dir/bin/$program")
done

load_table "$table" "$rows"
query="SELECT id, name, amount, ts, flag FROM $table"
load_body "$query" "$limit" >"$work/body.json"

# The floor's bytes, which every answer must match.
"$floor" "$conninfo" "$query" "$limit" >"$work/floor.out"
want=$(stat -c %s "$work/floor.out")

ports=() procs=()
start_all() {
  local i
  ports=("") procs=("")
  for ((i = 1; i < ${#names[@]}; i++)); do
    start_extractor "extractor-$i" "${bins[$i]}"
    [ -z "${CPUS:-}" ] || taskset -a -c -p "$CPUS" "$pid" >/dev/null
    ports+=("$port") procs+=("$pid")
  done
}
stop_all() {
  local p
  for p in "${procs[@]}"; do
    [ -n "$p" ] || continue
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}

# The same bytes as the floor, once per program.
start_all
for ((i = 1; i < ${#names[@]}; i++)); do
  curl -fsS -o "$work/answer" -H 'Content-Type: application/json' --data-binary @"$work/body.json" \
    "http://127.0.0.1:${ports[$i]}/api/v1/load-data"
  cmp -s "$work/answer" "$work/floor.out" || {
    echo "${names[$i]}: the answer differs from the floor's output" >&2
    exit 1
  }
done
stop_all

ticks=$(getconf CLK_TCK)
# CPU seconds (user + system) that process $1 has spent so far.
cpu_of() { awk -v t="$ticks" '{printf "%.2f", ($14 + $15) / t}' "/proc/$1/stat"; }

# Runs contender $1 with $2 streams at once; sets elapsed (seconds) and cpu
# (the CPU seconds of the extractor, or of all floor programs).
run() {
  local c=$1 n=$2 k t0 c0 out
  local running=()
  [ "$c" = 0 ] || c0=$(cpu_of "${procs[$c]}")
  t0=$EPOCHREALTIME
  for ((k = 0; k < n; k++)); do
    if [ "$c" = 0 ]; then
      "${pin[@]}" /usr/bin/time -f '%U %S' -o "$work/time-$k" \
        "$floor" "$conninfo" "$query" "$limit" >"$work/floor-$k" &
    else
      curl -fsS -o /dev/null -w '%{size_download}' -H 'Content-Type: application/json' \
        --data-binary @"$work/body.json" "http://127.0.0.1:${ports[$c]}/api/v1/load-data" \
        >"$work/size-$k" &
    fi
    running+=($!)
  done
  for k in "${running[@]}"; do wait "$k"; done
  elapsed=$(python3 -c "print(f'{$EPOCHREALTIME - $t0:.3f}')")
  if [ "$c" = 0 ]; then
    cpu=$(cat "$work"/time-* | awk '{s += $1 + $2} END {printf "%.2f", s}')
  else
    cpu=$(python3 -c "print(f'{$(cpu_of "${procs[$c]}") - $c0:.2f}')")
  fi
  for ((k = 0; k < n; k++)); do
    if [ "$c" = 0 ]; then out=$(stat -c %s "$work/floor-$k"); else out=$(cat "$work/size-$k"); fi
    [ "$out" = "$want" ] || {
      echo "${names[$c]}: a stream of $n gave $out bytes, not $want" >&2
      exit 1
    }
  done
  rm -f "$work"/floor-* "$work"/time-*
}

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

echo "rows $rows, limit $limit, answer $want bytes, best of $rounds rounds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
line() { printf '%-8s %-10s %8s %8s %8s %8s %8s %13s   %s\n' "$@"; }
line streams build "best s" "x floor" "x ${revs[0]:-base}" "cpu s" "x floor" "peak RSS MiB" \
  "all rounds s"
for n in "${streams[@]}"; do
  start_all
  declare -A times=() cpus=()
  m=${#names[@]}
  for ((r = 0; r < rounds; r++)); do
    for ((j = 0; j < m; j++)); do
      c=$(((j + r) % m))
      run "$c" "$n"
      times[$c]="${times[$c]:-} $elapsed"
      cpus[$c]="${cpus[$c]:-} $cpu"
    done
  done
  best=() least=()
  for ((c = 0; c < m; c++)); do
    # shellcheck disable=SC2086 # one word per round
    best[c]=$(printf '%s\n' ${times[$c]} | sort -n | head -1)
    # shellcheck disable=SC2086 # one word per round
    least[c]=$(printf '%s\n' ${cpus[$c]} | sort -n | head -1)
  done
  for ((c = 0; c < m; c++)); do
    peak=-
    [ "$c" -gt 0 ] && peak=$(awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/${procs[$c]}/status")
    vs_base=-
    [ "${#names[@]}" -gt 2 ] && [ "$c" -gt 0 ] && vs_base=$(ratio "${best[$c]}" "${best[2]}")
    line "$n" "${names[$c]}" "${best[$c]}" "$(ratio "${best[$c]}" "${best[0]}")" "$vs_base" \
      "${least[$c]}" "$(ratio "${least[$c]}" "${least[0]}")" "$peak" "${times[$c]# }"
  done
  unset times cpus
  stop_all
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
