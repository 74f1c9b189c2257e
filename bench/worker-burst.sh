#!/usr/bin/env bash
# What a burst of blocking requests leaves behind: the release build of
# questdb-extractor beside the same program built from a baseline revision,
# one after the other in the same run. Each gets 600 concurrent
# check-connection requests against a server that accepts and never answers
# (each request holds a worker until the 20 s connection bound), then a
# health check a second until the workers' idle time-out (30 s) and one more
# second have passed. Prints resident memory (what the machine pays), then
# virtual memory and threads, when idle, at the burst and at the end. Not run
# by CI.
#
#   bench/worker-burst.sh [requests] [baseline-revision]
#   requests: concurrent requests of the burst (default 600)
#   baseline-revision: default 7d094ee; "none" leaves the baseline out
#   BUILD_DIR: the release build folder (default build-release)
#   BASE_BUILD_DIR: a release build folder of the baseline, built already
#   ENV: more environment for both programs, e.g. ENV=MALLOC_ARENA_MAX=8
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

requests=${1:-600}
base=${2:-7d094ee}
program=questdb-extractor
extractor_prefix "$program"

bench_install
build=${BUILD_DIR:-build-release}
release_build . "$build" "$program"
bin=$build/bin/$program

bench_workdir
ulimit -n 65536 2>/dev/null || true
base_build=${BASE_BUILD_DIR:-$work/base/build-release}
if [ "$base" != none ] && [ -z "${BASE_BUILD_DIR:-}" ]; then
  echo "building $base ..." >&2
  extract_revision "$base" "$work/base"
  release_build "$work/base" "$base_build" "$program"
fi

# The server that never answers: it accepts and holds every connection.
hole=$(free_port)
python3 - "$hole" <<'PY' &
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(4096)
held = []
while True:
    held.append(s.accept()[0])
PY
pids+=("$!")
dead_port=$(free_port)

memory() {  # pid
  awk '/^Threads/{t=$2} /^VmSize/{v=$2} /^VmRSS/{r=$2} END{printf "%7.1f MiB resident %9.1f MiB virtual %5d threads", r/1024, v/1024, t}' "/proc/$1/status"
}

measure() {  # name, binary
  local port pid
  # shellcheck disable=SC2086 # ENV holds assignments, one per word
  start_extractor "$1" "$2" ${ENV:-}
  sleep 1
  printf '%-9s idle  %s\n' "$1" "$(memory "$pid")"
  local idle_kib
  idle_kib=$(awk '/^VmRSS/{print $2}' "/proc/$pid/status")
  python3 - "$port" "$hole" "$requests" <<'PY'
import json, socket, sys, time
port, hole, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
body = json.dumps({"connect_fields": [{"name": k, "value": v} for k, v in
        (("host", "127.0.0.1"), ("port", str(hole)), ("database", "qdb"), ("login", "u"), ("password", "p"))]}).encode()
req = (b"POST /api/v1/check-connection HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       b"Content-Length: %d\r\n\r\n" % len(body)) + body
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
time.sleep(3)
for s in socks:
    s.close()
PY
  printf '%-9s burst %s\n' "$1" "$(memory "$pid")"
  # The held checks end at their 20 s bound; the workers retire 30 s later.
  local i
  for ((i = 0; i < 52; i++)); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/api/health-check"
    sleep 1
  done
  printf '%-9s end   %s\n' "$1" "$(memory "$pid")"
  awk -v idle="$idle_kib" -v name="$1" '/^VmRSS/{printf "%-9s end - idle  %+7.1f MiB resident\n", name, ($2 - idle)/1024}' \
    "/proc/$pid/status"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

measure program "$bin"
if [ "$base" != none ]; then measure baseline "$base_build/bin/$program"; fi
