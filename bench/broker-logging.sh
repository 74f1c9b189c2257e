#!/usr/bin/env bash
# What the broker's state costs the logged requests of a release extractor,
# and how long a stop takes. Not run by CI.
#
#   1. Latency (p50, p99) of logged requests (GET /api/v1/info) with the
#      broker healthy (the baseline), with its connection re-dialled and mute
#      once its channel is open (the exchange declaration never answered),
#      and over a slow link (1 KB/s toward the broker) whose send buffer fills.
#   2. Time from SIGTERM to the end of the program over that slow link, beside
#      a stop of the same program with the broker healthy.
#
# The program reaches the test broker (scripts/test-peers.sh) through
# bench/broker_proxy.py, and a small fake discovery service registers it, so
# that its lines are shipped to the broker.
#
#   bench/broker-logging.sh [program] [duration]
#   program: questdb-extractor (default) or druid-extractor
#   duration: of each latency run (wrk), default 10s
#   BUILD_DIR: the release build folder (default build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

program=${1:-questdb-extractor}
duration=${2:-10s}
extractor_prefix "$program"

bench_install
build=${BUILD_DIR:-build-release}
release_build . "$build" "$program"
peers=$(bash scripts/test-peers.sh)  # a peer that does not start ends the script here
eval "$peers"
: "${ZT_TEST_AMQP_HOST:?no test broker (scripts/test-peers.sh)}"

bench_workdir
pid=
on_exit() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
}

# The fake discovery service: takes the registration (identifier 91) and the
# look-up, and the withdrawal at the stop.
fake_discovery

coproc PROXY { python3 bench/broker_proxy.py "$ZT_TEST_AMQP_HOST" "$ZT_TEST_AMQP_PORT"; }
pids+=($PROXY_PID)
read -r proxy_port control_port <&"${PROXY[0]}"
proxy() {  # a control command; prints the answer
  python3 -c 'import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall((" ".join(sys.argv[2:]) + "\n").encode())
print(s.makefile().readline().strip())' "$control_port" "$@"
}

start_program() {  # leaves pid and url set, once the program ships its lines
  local port
  port=$(free_port)
  : >"$work/program.out"
  env "${prefix}_HTTP_PORT=$port" "${prefix}_HTTP_HOST=127.0.0.1" \
      "${prefix}_DISCOVERY_URL=http://127.0.0.1:$discovery_port" \
      "${prefix}_LOG_LOG_FILE=$work/program.log" \
      "${prefix}_RABBIT_MQ_HOST=127.0.0.1" "${prefix}_RABBIT_MQ_PORT=$proxy_port" \
      "${prefix}_RABBIT_MQ_USER=$ZT_TEST_AMQP_USER" \
      "${prefix}_RABBIT_MQ_PASSWORD=$ZT_TEST_AMQP_PASSWORD" \
      "${prefix}_RABBIT_MQ_VHOST=$ZT_TEST_AMQP_VHOST" \
      "$build/bin/$program" --config "$work/none.json" run >"$work/program.out" 2>&1 &
  pid=$!
  url="http://127.0.0.1:$port/api/v1/info"
  wait_for -f "$url" || { cat "$work/program.out" >&2; exit 1; }
  local i
  for ((i = 0; i < 300; i++)); do
    curl -fsS -o /dev/null "$url"
    grep -q 'instanceID=91' "$work/program.out" && return 0
    sleep 0.1
  done
  echo "the program did not register" >&2
  cat "$work/program.out" >&2
  exit 1
}

# Sets stop_ms: from SIGTERM to the end of the program.
stop_program() {
  local t0 t1
  t0=$(date +%s%N)
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do
    if [ -n "$(ps -o stat= -p "$pid" | grep Z)" ]; then break; fi
    sleep 0.01
  done
  t1=$(date +%s%N)
  wait "$pid" 2>/dev/null || true
  pid=
  stop_ms=$(( (t1 - t0) / 1000000 ))
}

# Prints "p50 p99" in ms of logged requests for the run's duration.
latency() {
  wrk -t2 -c8 -d"$duration" --latency "$url" | tee -a "$work/wrk.txt" | awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /s$/) return v * 1000
      return v
    }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.2f %.2f\n", p50, p99 }'
}

echo "$program, logged requests (GET /api/v1/info), wrk 2 threads 8 connections, $duration each:"
start_program
wrk -t1 -c2 -d1s "$url" >/dev/null
read -r healthy50 healthy99 < <(latency)

proxy mute >/dev/null
proxy drop >/dev/null
for ((i = 0; i < 300; i++)); do
  [ "$(proxy muted)" -gt 0 ] && break
  sleep 0.1
done
[ "$(proxy muted)" -gt 0 ] || { echo "the re-dialled connection did not go mute" >&2; exit 1; }
read -r mute50 mute99 < <(latency)

redials() { grep -c 'attemptReconnect reconnected successfully' "$work/program.out" || true; }
before=$(redials)
proxy pass >/dev/null
proxy drop >/dev/null
# Back to a healthy connection (its channel declared again), then the slow link.
for ((i = 0; i < 300; i++)); do
  [ "$(redials)" -gt "$before" ] && break
  sleep 0.1
done
sleep 1
proxy throttle 1024 >/dev/null
read -r slow50 slow99 < <(latency)
# The link is full once lines are dropped for a full queue.
full=$(grep -c 'log queue full' "$work/program.out" || true)
stop_program
slow_stop=$stop_ms

proxy throttle 0 >/dev/null
proxy drop >/dev/null
start_program
curl -fsS -o /dev/null "$url"
stop_program
healthy_stop=$stop_ms

printf '  %-40s %10s %10s\n' "" "p50 ms" "p99 ms"
printf '  %-40s %10s %10s\n' "broker healthy (baseline)" "$healthy50" "$healthy99" \
  "mute after channel.open-ok" "$mute50" "$mute99" \
  "slow link (1 KB/s), send buffer full" "$slow50" "$slow99"
printf '  (lines dropped for the broker on the slow link, queue full: %s)\n' "$full"
printf '  %-40s %10s ms\n' "stop, broker healthy (baseline)" "$healthy_stop" \
  "stop, slow link with a full send buffer" "$slow_stop"
