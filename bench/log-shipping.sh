#!/usr/bin/env bash
# Whether a program's broker sink ships its log lines as fast as the program
# logs them, this tree beside a baseline revision (release builds, the same
# run). Not run by CI.
#
#   1. Each program, registered with a small fake discovery service and
#      shipping to a virtual host of the run's own on the test broker (a queue
#      there bound to the log exchange for every program's key keeps every line), takes
#      logged requests (GET /api/v1/info; the dependency service answers it
#      404 and logs it all the same):
#        rate:  wrk, 2 threads, 20 connections, for the run's duration;
#        burst: 20 connections each pipelining 1,000 requests.
#      Then it is stopped (SIGTERM: its flush ships what is still queued).
#      Prints lines offered (console lines), shipped (on the queue) and
#      dropped for the broker ("TryPublish dropped" notices), per second of
#      the run for the rate, in all for the burst.
#   2. The time a full log queue (4 MiB of request-log lines) takes to reach
#      the broker once the connection's thread is free (bench/log_drain.cpp),
#      median of 5 runs each, alternated: under a routing key that no queue
#      is bound for (what the program costs; the broker only routes), and
#      under one that the queue keeps (the broker also stores every line).
#
#   bench/log-shipping.sh [duration] [baseline-revision]   (defaults: 10s, ef1e4da)
#   BUILD_DIR: the release build folder (default build-release)
#   BASE_BUILD_DIR, BASE_SRC_DIR: a release build folder of the baseline with
#     its programs and libraries, and its sources; built here when not given
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

duration=${1:-10s}
base=${2:-ef1e4da}
programs=(questdb-extractor druid-extractor dependency-service)
seconds=${duration%s}

bench_install
# Debian's pika, for Debian's python3.
/usr/bin/python3 -c 'import pika' 2>/dev/null || apt-get install -y -qq python3-pika >/dev/null
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null
build=${BUILD_DIR:-build-release}
release_build . "$build" "${programs[@]}" tools_logs_producer
peers=$(bash scripts/test-peers.sh)  # a peer that does not start ends the script here
eval "$peers"
: "${ZT_TEST_AMQP_HOST:?no test broker (scripts/test-peers.sh)}"

bench_workdir
base_build=${BASE_BUILD_DIR:-}
base_src=${BASE_SRC_DIR:-}
if [ -z "$base_build" ]; then
  echo "building $base ..." >&2
  extract_revision "$base" "$work/base"
  base_src=$work/base
  base_build=$work/base/build-release
  release_build "$base_src" "$base_build" "${programs[@]}" tools_logs_producer
fi
[ -n "$base_src" ] || { echo "BASE_SRC_DIR goes with BASE_BUILD_DIR" >&2; exit 2; }

# The drain bench, built against each tree's own sources and libraries.
compile_drain() {  # source root, build folder, output
  local libs
  mapfile -t libs < <(find "$2" -name 'libtools_*.a')
  g++ -std=c++23 -O2 -DNDEBUG -I"$1" bench/log_drain.cpp \
    -Wl,--start-group "${libs[@]}" -Wl,--end-group \
    -lrabbitmq -lfmt -lboost_url -lboost_json -lz -lpthread -o "$3"
}
compile_drain "$base_src" "$base_build" "$work/drain-base"
compile_drain . "$build" "$work/drain-this"

# A virtual host of the run's own: lines that other programs ship to the
# shared one at the same time are not counted.
vhost=zt-bench-log-$$-$RANDOM
ctl() { rabbitmqctl -q -n "$ZT_TEST_AMQP_NODE" "$@" >/dev/null; }
ctl add_vhost "$vhost"
ctl set_permissions -p "$vhost" "$ZT_TEST_AMQP_USER" '.*' '.*' '.*'
pid=
on_exit() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  ctl delete_vhost "$vhost" 2>/dev/null || true
}
amqp_url="amqp://$ZT_TEST_AMQP_USER:$ZT_TEST_AMQP_PASSWORD@$ZT_TEST_AMQP_HOST:$ZT_TEST_AMQP_PORT/$vhost"

# The queue "lines", bound to the log exchange for every program's key:
# bind, purge, or count; prints how many lines it holds.
bus() {
  /usr/bin/python3 - "$1" "$vhost" <<'PY'
import os, sys, pika
params = pika.ConnectionParameters(
    host=os.environ["ZT_TEST_AMQP_HOST"], port=int(os.environ["ZT_TEST_AMQP_PORT"]),
    virtual_host=sys.argv[2],
    credentials=pika.PlainCredentials(os.environ["ZT_TEST_AMQP_USER"], os.environ["ZT_TEST_AMQP_PASSWORD"]))
conn = pika.BlockingConnection(params)
ch = conn.channel()
if sys.argv[1] == "bind":
    ch.exchange_declare(exchange="logstash", exchange_type="topic")
    ch.queue_declare(queue="lines")
    ch.queue_bind(queue="lines", exchange="logstash", routing_key="logstash.*.system")
if sys.argv[1] == "purge":
    ch.queue_purge(queue="lines")
print(ch.queue_declare(queue="lines", passive=True).method.message_count)
conn.close()
PY
}
bus bind >/dev/null
fake_discovery

# 20 connections, each sending 1,000 requests at once and reading the answers.
burst() {  # port
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys, threading
port = int(sys.argv[1])
req = b"GET /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
def one():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req * 1000)
    seen, buf = 0, b""
    while seen < 1000:
        data = s.recv(1 << 16)
        if not data:
            break
        buf += data
        seen = buf.count(b"HTTP/1.1 ")
    s.close()
threads = [threading.Thread(target=one) for _ in range(20)]
for t in threads: t.start()
for t in threads: t.join()
PY
}

# One run of program $2 (binary $1) under load $3 (rate or burst); sets
# offered, shipped and dropped.
one_run() {
  local bin=$1 name=$2 load=$3 url i n0 d0
  start_shipping "$bin" "$name" "$vhost"
  url="http://127.0.0.1:$port/api/v1/info"
  wait_for "$url" || { cat "$work/out" "$work/err" >&2; exit 1; }
  for ((i = 0; i < 300; i++)); do
    curl -sS -o /dev/null "$url"
    [ "$(bus count)" -gt 0 ] && break
    sleep 0.1
  done
  [ "$(bus count)" -gt 0 ] || { echo "$name did not ship its lines" >&2; cat "$work/out" >&2; exit 1; }
  sleep 0.5
  n0=$(wc -l <"$work/out")
  d0=$(grep -c 'TryPublish dropped' "$work/err" || true)
  bus purge >/dev/null
  if [ "$load" = rate ]; then
    wrk -t2 -c20 -d"$duration" "$url" >>"$work/wrk.txt"
  else
    burst "$port"
  fi
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  offered=$(($(wc -l <"$work/out") - n0))
  shipped=$(bus count)
  dropped=$(($(grep -c 'TryPublish dropped' "$work/err" || true) - d0))
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-19s %-10s %-6s %12s %12s %12s\n' program build load offered shipped dropped
for name in "${programs[@]}"; do
  for load in rate burst; do
    for which in "$base" "this tree"; do
      if [ "$which" = "this tree" ]; then bin=$build/bin/$name; else bin=$base_build/bin/$name; fi
      one_run "$bin" "$name" "$load"
      if [ "$load" = rate ]; then
        printf '%-19s %-10s %-6s %10s/s %10s/s %10s/s\n' "$name" "$which" "$load" \
          $((offered / seconds)) $((shipped / seconds)) $((dropped / seconds))
      else
        printf '%-19s %-10s %-6s %12s %12s %12s\n' "$name" "$which" "$load" "$offered" "$shipped" "$dropped"
      fi
    done
  done
done

echo
echo "a full log queue (4 MiB of request-log lines) drained to the broker, median of 5 runs:"
median_ms() { sort -n -k3 "$1" | awk '{ a[NR] = $3; l = $1; b = $2 } END { printf "%s lines, %s bytes: %s ms\n", l, b, a[int((NR + 1) / 2)] }'; }
for key in unrouted.drain logstash.drain.system; do
  : >"$work/drain-base.txt"
  : >"$work/drain-this.txt"
  for ((r = 0; r < 5; r++)); do
    "$work/drain-base" "$amqp_url" "$key" 1 >>"$work/drain-base.txt"
    "$work/drain-this" "$amqp_url" "$key" 1 >>"$work/drain-this.txt"
    bus purge >/dev/null
  done
  if [ "$key" = unrouted.drain ]; then echo " no queue bound:"; else echo " kept by a queue:"; fi
  printf '  %-10s %s\n' "$base" "$(median_ms "$work/drain-base.txt")" "this tree" "$(median_ms "$work/drain-this.txt")"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
