#!/usr/bin/env bash
# Whether a graceful stop ships its last lines to the broker: each program of
# this tree and of a baseline revision (release builds, the same run) is
# started, registered with a small fake discovery service and shipping its
# lines to the test broker, asked a few requests, then stopped with SIGTERM.
# A consumer of the log exchange collects what was published; the message of
# every console line written after the first shipped one must be on the
# broker. Prints, per program and build, in how
# many stops lines were missing, how many lines in all, and in how many the
# stop's last line (the hook of order 2) was missing. Not run by CI.
#
#   bench/stop-lines.sh [stops] [baseline-revision]   (defaults: 10, 7d094ee)
#   BUILD_DIR: the release build folder (default build-release)
#   BASE_BIN_DIR: a folder with the baseline's programs, built already
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

stops=${1:-10}
base=${2:-7d094ee}
programs=(questdb-extractor druid-extractor dependency-service)

bench_install
build=${BUILD_DIR:-build-release}
release_build . "$build" "${programs[@]}"
peers=$(bash scripts/test-peers.sh)  # a peer that does not start ends the script here
eval "$peers"
: "${ZT_TEST_AMQP_HOST:?no test broker (scripts/test-peers.sh)}"

bench_workdir
base_bin=${BASE_BIN_DIR:-}
if [ -z "$base_bin" ]; then
  echo "building $base ..." >&2
  extract_revision "$base" "$work/base"
  release_build "$work/base" "$work/base/build-release" "${programs[@]}"
  base_bin=$work/base/build-release/bin
fi

fake_discovery

# Collects every line published on the log exchange into $1, one body after
# the other (each ends in a newline); touches $1.ready once bound.
consume() {
  exec /usr/bin/python3 - "$1" <<'PY'
import os, signal, sys, pika
out = open(sys.argv[1], "wb")
params = pika.ConnectionParameters(
    host=os.environ["ZT_TEST_AMQP_HOST"], port=int(os.environ["ZT_TEST_AMQP_PORT"]),
    virtual_host=os.environ.get("ZT_TEST_AMQP_VHOST") or "/",
    credentials=pika.PlainCredentials(os.environ["ZT_TEST_AMQP_USER"], os.environ["ZT_TEST_AMQP_PASSWORD"]))
conn = pika.BlockingConnection(params)
ch = conn.channel()
ch.exchange_declare(exchange="logstash", exchange_type="topic")
q = ch.queue_declare(queue="", exclusive=True).method.queue
ch.queue_bind(queue=q, exchange="logstash", routing_key="#")
open(sys.argv[1] + ".ready", "w").close()
def on(ch, method, props, body):
    out.write(body)
    out.flush()
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
ch.basic_consume(queue=q, on_message_callback=on, auto_ack=True)
ch.start_consuming()
PY
}

# One stop of program $2 (binary $1); prints "missing-lines last-line-missing".
one_stop() {
  local bin=$1 name=$2 port path consumer pid i
  case "$name" in
    dependency-service) path=/api/v1/entity/widget/deleted/5/dependencies ;;
    *) path=/api/v1/info ;;
  esac
  rm -f "$work/bus" "$work/bus.ready" "$work/out"
  consume "$work/bus" &
  consumer=$!
  for ((i = 0; i < 300; i++)); do
    [ -e "$work/bus.ready" ] && break
    sleep 0.05
  done
  start_shipping "$bin" "$name" "$ZT_TEST_AMQP_VHOST"
  wait_for "http://127.0.0.1:$port$path" || { cat "$work/out" "$work/err" >&2; exit 1; }
  # Shipping once a request line of this program is on the exchange.
  for ((i = 0; i < 300; i++)); do
    curl -sS -o /dev/null "http://127.0.0.1:$port$path?shipping"
    grep -q 'shipping' "$work/bus" 2>/dev/null && break
    sleep 0.05
  done
  grep -q 'shipping' "$work/bus" || { echo "$name did not ship its lines" >&2; cat "$work/out" >&2; exit 1; }
  local offset
  offset=$(grep -n 'shipping' "$work/out" | head -1 | cut -d: -f1)
  for ((i = 0; i < 20; i++)); do curl -sS -o /dev/null "http://127.0.0.1:$port$path?n=$i"; done
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  sleep 1.5
  kill -TERM "$consumer"
  wait "$consumer" 2>/dev/null || true
  python3 - "$work/out" "$work/bus" "$offset" <<'PY'
import re, sys
# The console and the broker may name the message's key apart (message=,
# msg=); the message itself is the same text.
key = re.compile(r'\b(?:message|msg)="((?:[^"\\]|\\.)*)"')
def message(line):
    m = key.search(line)
    return m.group(1) if m else line
out = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()[int(sys.argv[3]) - 1:]
bus = {message(l) for l in open(sys.argv[2], encoding="utf-8", errors="replace").read().splitlines()}
missing = [l for l in out if message(l) not in bus]
last = [l for l in out if "registered hook finished termination" in l and "(order: 2)" in l]
for l in missing[:3]:
    print("  missing on the broker:", l[:200], file=sys.stderr)
print(len(missing), int(not last or last[-1] in missing))
PY
}

printf '%-19s %-10s %16s %14s %18s\n' program build "stops missing" "lines missing" "last line missing"
for name in "${programs[@]}"; do
  for which in "this tree" "$base"; do
    if [ "$which" = "this tree" ]; then bin=$build/bin/$name; else bin=$base_bin/$name; fi
    runs=0 lines=0 last=0
    for ((s = 0; s < stops; s++)); do
      read -r m l < <(one_stop "$bin" "$name")
      runs=$((runs + (m > 0 ? 1 : 0))) lines=$((lines + m)) last=$((last + l))
    done
    printf '%-19s %-10s %11s of %s %14s %13s of %s\n' "$name" "$which" "$runs" "$stops" "$lines" "$last" "$stops"
  done
done
