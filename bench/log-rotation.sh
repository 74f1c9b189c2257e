#!/usr/bin/env bash
# What log rotation costs the requests of a release extractor. Not run by CI.
#
#   1. Time from the program's start to its first health-check answer: with an
#      empty log file (the baseline), with a full log file (rotated at start)
#      and with an uncompressed backup left over from an earlier run.
#   2. Latency of logged requests (GET /api/v1/info) while one of them takes
#      the log file past its size limit, beside the median of the same run.
#
#   bench/log-rotation.sh [program]
#   program: questdb-extractor (default) or druid-extractor
#   BUILD_DIR: the release build folder (default build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

program=${1:-questdb-extractor}
extractor_prefix "$program"
limit=524288000  # the file sink's rotation size

bench_install
build=${BUILD_DIR:-build-release}
release_build . "$build" "$program"

bench_workdir
pid=
on_exit() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
}

# Log-like text of the given size (compresses about as real log files do).
log_text() {
  awk -v size="$1" 'BEGIN {
    srand(7)
    line = 0; written = 0
    while (written < size) {
      s = sprintf("time=\"2026-01-02 03:04:%02d\" logLevel=info message=\" server request | Latency=%d.%02dms | StatusCode=200 | ClientIP=127.0.0.1 | Method=GET | Path=/api/v1/info | ResponseBody= | Error=\" Datetime=%d instanceID=%d serviceName=Questdb-extractor serviceVersion=\"1.1.0\\n\" traceId=%032x\n", line % 60, int(rand() * 100), int(rand() * 100), 1767322000000 + line, int(rand() * 1000000), int(rand() * 2^52))
      if (written + length(s) > size) s = substr(s, 1, size - written)
      printf "%s", s
      written += length(s)
      line++
    }
  }'
}

# A discovery service that takes the registration and never answers: the
# registration task writes no log line while the figures are taken, so the
# lines that rotate are the program's own start-up and request lines.
silent_port=$(free_port)
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64); time.sleep(3600)' \
  "$silent_port" &
pids+=($!)

start_program() {  # $1: log file; leaves pid and port set
  port=$(free_port)
  env "${prefix}_HTTP_PORT=$port" "${prefix}_HTTP_HOST=127.0.0.1" \
      "${prefix}_DISCOVERY_URL=http://127.0.0.1:$silent_port" "${prefix}_LOG_LOG_FILE=$1" \
      "$build/bin/$program" --config "$work/none.json" run >"$work/program.out" 2>&1 &
  pid=$!
}

stop_program() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}

# Sets seconds: the time from the start to the first health-check answer. Not
# called in a subshell, so that stop_program then has the program's pid.
first_answer() {  # $1: log file
  local t0 t1
  t0=$(date +%s.%N)
  start_program "$1"
  until curl -fsS -o /dev/null "http://127.0.0.1:$port/api/health-check" 2>/dev/null; do
    sleep 0.005
    if ! kill -0 "$pid" 2>/dev/null; then cat "$work/program.out" >&2; exit 1; fi
  done
  t1=$(date +%s.%N)
  seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
}

echo "preparing a $((limit >> 20)) MiB log text..."
log_text "$limit" >"$work/full.txt"

echo "first health-check answer after start:"
mkdir -p "$work/empty" "$work/full" "$work/leftover"
first_answer "$work/empty/app.log"; empty=$seconds; stop_program
cp "$work/full.txt" "$work/full/app.log"
first_answer "$work/full/app.log"; full=$seconds; stop_program
cp "$work/full.txt" "$work/leftover/app-2026-01-02T03-04-05.000.log"
first_answer "$work/leftover/app.log"; leftover=$seconds; stop_program
printf '  %-32s %8s s\n' "empty log file (baseline)" "$empty" \
  "full log file" "$full" "left-over uncompressed backup" "$leftover"

# Latencies (ms) of 100 logged requests, one per line, sorted.
request_times() {  # $1: log file
  start_program "$1"
  until curl -fsS -o /dev/null "http://127.0.0.1:$port/api/health-check" 2>/dev/null; do sleep 0.01; done
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/api/v1/info"
  done | awk '{ printf "%.2f\n", $1 * 1000 }' | sort -n
  stop_program
}

echo "latency of 100 logged requests (GET /api/v1/info), ms:"
mkdir -p "$work/quiet" "$work/rotate"
request_times "$work/quiet/app.log" >"$work/quiet.txt"
# Room for the start-up lines and about 40 request lines, then the limit.
head -c $((limit - 12000)) "$work/full.txt" >"$work/rotate/app.log"
request_times "$work/rotate/app.log" >"$work/rotate.txt"
backups=$(ls "$work/rotate" | grep '^app-' | sed 's/\.gz.*$//' | sort -u | wc -l)
printf '  %-32s %8s %8s %8s\n' "" median p90 slowest
for run in quiet rotate; do
  label="no rotation (baseline)"
  [ "$run" = rotate ] && label="one request rotates ($backups backup)"
  awk -v label="$label" '{ t[NR] = $1 } END {
    printf "  %-32s %8.2f %8.2f %8.2f\n", label, t[int((NR + 1) / 2)], t[int(NR * 0.9)], t[NR] }' \
    "$work/$run.txt"
done
