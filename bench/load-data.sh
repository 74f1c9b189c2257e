#!/usr/bin/env bash
# Streams a 5-column query result (int8, float8, text, timestamp, bool)
# through questdb-extractor's load-data and prints, for 5 runs in one go, the
# time for the whole answer received by curl beside two baselines on the same
# query and server: the floor program (bench/load-data-floor.cpp: libpq in
# single-row mode, rows written as JSON into chunks of the same size, no HTTP)
# and psql -At. Then the medians and the two ratios, and the extractor's peak
# memory for a tenth of the rows, for all rows, and for all rows in a single
# chunk (limit 0) beside that chunk's size. Each run also gives the CPU time
# (user + system) that the extractor, the floor program and psql spent, which
# stays readable when the machine is busy and wall times scatter. Not run by
# CI.
#
#   bench/load-data.sh [rows] [limit] [runs]     (defaults: 1000000, 10000 and 5)
#   BUILD_DIR: the release build folder (default build-release)
#   EXTRACTOR: measure this questdb-extractor binary instead of the build's
#              (an earlier build kept aside, for figures before and after)
#
# Uses the loopback PostgreSQL test server of scripts/test-peers.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

rows=${1:-1000000}
limit=${2:-10000}
runs=${3:-5}
small=$((rows / 10))
build=${BUILD_DIR:-build-release}

bench_install
test_database
release_build . "$build" questdb-extractor
extractor=${EXTRACTOR:-$build/bin/questdb-extractor}
load_data_floor "$build/bench"

# A table of this run's own: other runs on the same server do not disturb it.
table=bench_rows_$$

bench_workdir
pid=
on_exit() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  "${psql_cmd[@]}" -q -c "DROP TABLE IF EXISTS $table" 2>/dev/null || true
}

load_table "$table" "$rows"

start_extractor() {
  port=$(free_port)
  env ZENTRAVELA_PLUGIN_QUESTDB_HTTP_PORT="$port" \
      ZENTRAVELA_PLUGIN_QUESTDB_DISCOVERY_URL="http://127.0.0.1:$(free_port)" \
      ZENTRAVELA_PLUGIN_QUESTDB_LOG_LOG_FILE="$work/extractor.log" \
      "$extractor" --config "$work/none.json" run >"$work/extractor.out" 2>&1 &
  pid=$!
  wait_for -f "http://127.0.0.1:$port/api/health-check" 100 && return 0
  echo "the extractor did not start" >&2
  cat "$work/extractor.out" >&2
  exit 1
}

stop_extractor() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

# Seconds since $1 (an EPOCHREALTIME reading), with millisecond digits.
since() { python3 -c "print(f'{$EPOCHREALTIME - $1:.3f}')"; }

ticks=$(getconf CLK_TCK)
# CPU seconds (user + system) the extractor has spent so far.
extractor_cpu() { awk -v t="$ticks" '{printf "%.2f", ($14 + $15) / t}' "/proc/$pid/stat"; }

# Streams the query with the given limit; sets elapsed (seconds) and peak (the
# extractor's peak resident memory so far, KiB).
stream() {
  load_body "$1" "$2" >"$work/body.json"
  local c0
  c0=$(extractor_cpu)
  local t0=$EPOCHREALTIME
  curl -fsS -o "$work/answer" -H 'Content-Type: application/json' --data-binary @"$work/body.json" \
    "http://127.0.0.1:$port/api/v1/load-data"
  elapsed=$(since "$t0")
  cpu=$(python3 -c "print(f'{$(extractor_cpu) - $c0:.2f}')")
  if ! tail -c 200 "$work/answer" | grep -q '"complete":true'; then
    echo "the stream did not complete:" >&2
    tail -c 500 "$work/answer" >&2
    exit 1
  fi
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
}

run_floor() {
  local t0=$EPOCHREALTIME
  /usr/bin/time -f '%U %S' -o "$work/time" "$floor" "$conninfo" "$1" "$limit" >"$work/floor.out"
  elapsed=$(since "$t0")
  cpu=$(awk '{printf "%.2f", $1 + $2}' "$work/time")
  tail -c 200 "$work/floor.out" | grep -q '"complete":true' || { echo "the floor program failed" >&2; exit 1; }
}

run_psql() {
  local t0=$EPOCHREALTIME
  /usr/bin/time -f '%U %S' -o "$work/time" "${psql_cmd[@]}" -At -c "$1" >/dev/null
  elapsed=$(since "$t0")
  cpu=$(awk '{printf "%.2f", $1 + $2}' "$work/time")
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

query_all="SELECT id, name, amount, ts, flag FROM $table"
query_small="SELECT id, name, amount, ts, flag FROM $table LIMIT $small"

start_extractor
stream "$query_small" "$limit"
small_peak=$peak
stop_extractor

start_extractor
ours=() floors=() psqls=() ours_cpu=() floors_cpu=() psqls_cpu=()
for i in $(seq 1 "$runs"); do
  stream "$query_all" "$limit"
  ours+=("$elapsed") ours_cpu+=("$cpu")
  bytes=$(stat -c %s "$work/answer")
  run_floor "$query_all"
  floors+=("$elapsed") floors_cpu+=("$cpu")
  floor_bytes=$(stat -c %s "$work/floor.out")
  run_psql "$query_all"
  psqls+=("$elapsed") psqls_cpu+=("$cpu")
done
large_peak=$peak
stop_extractor

start_extractor
stream "$query_all" 0
single_peak=$peak
single_bytes=$(stat -c %s "$work/answer")
stop_extractor

printf '%-44s %s\n' "rows / limit" "$rows / $limit"
printf '%-44s %s\n' "answer bytes: load-data / floor" "$bytes / $floor_bytes"
line() { printf '%-8s %12s %12s %12s %9s %9s   %9s %9s %9s\n' "$@"; }
line run "load-data s" "floor s" "psql -At s" ld/floor ld/psql "ld cpu s" "floor cpu" "psql cpu"
for i in $(seq 0 $((runs - 1))); do
  line $((i + 1)) "${ours[$i]}" "${floors[$i]}" "${psqls[$i]}" \
    "$(ratio "${ours[$i]}" "${floors[$i]}")" "$(ratio "${ours[$i]}" "${psqls[$i]}")" \
    "${ours_cpu[$i]}" "${floors_cpu[$i]}" "${psqls_cpu[$i]}"
done
m_ours=$(median "${ours[@]}")
m_floor=$(median "${floors[@]}")
m_psql=$(median "${psqls[@]}")
line median "$m_ours" "$m_floor" "$m_psql" "$(ratio "$m_ours" "$m_floor")" \
  "$(ratio "$m_ours" "$m_psql")" "$(median "${ours_cpu[@]}")" "$(median "${floors_cpu[@]}")" \
  "$(median "${psqls_cpu[@]}")"
printf '%-44s %12s KiB\n' "extractor peak RSS, $small rows" "$small_peak"
printf '%-44s %12s KiB\n' "extractor peak RSS, $rows rows" "$large_peak"
printf '%-44s %12s KiB   (chunk %s KiB, peak/chunk %s)\n' "extractor peak RSS, $rows rows in one chunk" \
  "$single_peak" "$((single_bytes / 1024))" "$(ratio "$single_peak" "$((single_bytes / 1024))")"
