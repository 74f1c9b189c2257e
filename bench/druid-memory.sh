#!/usr/bin/env bash
# Peak memory of druid-extractor's load-data for one large Druid answer, this
# tree beside a baseline revision built in the same run, both Release builds
# against the same generated answer served by a small fake Druid. Prints the
# answer's size, each build's peak RSS (/usr/bin/time -v) and its ratio to the
# answer, for a single-chunk load-data (limit 0) and a chunked one, and whether
# both builds sent the same bytes. The fake sends its SQL answers with a
# Content-Length, or with chunked framing as a real Druid broker streams them
# (third argument "chunked"). Not run by CI.
#
#   bench/druid-memory.sh [rows] [baseline-revision] [length|chunked]
#                                              (defaults: 1000000, 7d094ee, length)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

rows=${1:-1000000}
base=${2:-7d094ee}
framing=${3:-length}

bench_install
bench_workdir

echo "building this tree and $base ..." >&2
release_build . build-release druid-extractor
extract_revision "$base" "$work/base"
release_build "$work/base" "$work/base/build-release" druid-extractor

echo "generating a Druid answer of $rows rows ..." >&2
python3 - "$rows" "$work/answer.json" <<'PY'
import sys
rows, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as f:
    f.write("[")
    for i in range(rows):
        if i:
            f.write(",")
        s, ms = i % 86400, i % 1000
        f.write('{"__time":"2023-03-01T%02d:%02d:%02d.%03dZ","id":%d,"name":"name-%d","amount":%s,"flag":%s}'
                % (s // 3600, s // 60 % 60, s % 60, ms, i, i, repr(i * 1.25), "true" if i % 2 else "false"))
    f.write("]")
PY
answer_kib=$(( $(stat -c %s "$work/answer.json") / 1024 ))

druid_port=$(free_port)
python3 - "$druid_port" "$work/answer.json" "$framing" <<'PY' &
import http.server, os, shutil, sys
port, path, framing = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class Druid(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self, body=None):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if body is None and framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            with open(path, "rb") as f:
                while piece := f.read(1 << 16):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(body) if body is not None else os.path.getsize(path)))
        self.end_headers()
        if body is not None:
            self.wfile.write(body)
        else:
            with open(path, "rb") as f:
                shutil.copyfileobj(f, self.wfile, 1 << 20)
    def do_GET(self):
        self.answer(b'{"version":"bench"}')
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer()
http.server.ThreadingHTTPServer(("127.0.0.1", port), Druid).serve_forever()
PY
pids+=($!)

body() {
  cat <<JSON
{"connect_fields":[{"name":"host","value":"127.0.0.1"},{"name":"port","value":"$druid_port"},
{"name":"login","value":""},{"name":"password","value":""}],
"query_fields":[{"name":"sql","value":"select * from bench"}],
"columns":[{"Name":"__time","Path":"0","Type":"TIMESTAMP","BaseType":2},{"Name":"id","Path":"1","Type":"BIGINT","BaseType":1},
{"Name":"name","Path":"2","Type":"VARCHAR","BaseType":0},{"Name":"amount","Path":"3","Type":"DOUBLE","BaseType":1},
{"Name":"flag","Path":"4","Type":"BOOLEAN","BaseType":3}],"limit":$1}
JSON
}

# One load-data through a fresh extractor; sets peak and idle (its resident
# size once it serves, before the load-data; KiB) and seconds, keeps the
# stream in $work/$3.
run() {  # binary, limit, output name
  local port tpid child
  port=$(free_port)
  env ZENTRAVELA_PLUGIN_DRUID_HTTP_PORT="$port" \
      ZENTRAVELA_PLUGIN_DRUID_DISCOVERY_URL="http://127.0.0.1:$(free_port)" \
      ZENTRAVELA_PLUGIN_DRUID_LOG_LOG_FILE="$work/extractor.log" \
      /usr/bin/time -v -o "$work/time.txt" "$1" --config "$work/none.json" run >"$work/extractor.out" 2>&1 &
  tpid=$!
  # One that does not start shows in the failing load-data below.
  wait_for -f "http://127.0.0.1:$port/api/health-check" 100 || true
  child=$(pgrep -P "$tpid")
  idle=$(awk '/^VmRSS:/ {print $2}' "/proc/$child/status")
  body "$2" >"$work/body.json"
  local t0 t1
  t0=$(date +%s.%N)
  curl -fsS -o "$work/$3" -H 'Content-Type: application/json' --data-binary @"$work/body.json" \
    "http://127.0.0.1:$port/api/v1/load-data"
  t1=$(date +%s.%N)
  seconds=$(python3 -c "print(f'{$t1 - $t0:.2f}')")
  kill "$child"
  wait "$tpid" 2>/dev/null || true
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  if ! tail -c 100 "$work/$3" | grep -q '"complete":true'; then
    echo "the stream of $1 did not complete:" >&2
    tail -c 300 "$work/$3" >&2
    exit 1
  fi
}

ratio() { python3 -c "print(f'{$1 / $answer_kib:.2f}')"; }

printf 'Druid answer: %d rows, %d KiB, %s framing\n\n' "$rows" "$answer_kib" "$framing"
# The idle process alone is a share of the answer: the last column is what
# the answer itself costs.
printf '%-12s %-10s %12s %8s %9s %12s\n' "limit" "build" "peak KiB" "x answer" "seconds" "-idle x ans"
for limit in 0 10000; do
  run "$work/base/build-release/bin/druid-extractor" "$limit" "base-$limit.out"
  printf '%-12s %-10s %12s %8s %9s %12s\n' "$limit" "$base" "$peak" "$(ratio "$peak")" "$seconds" \
    "$(ratio "$((peak - idle))")"
  run build-release/bin/druid-extractor "$limit" "this-$limit.out"
  printf '%-12s %-10s %12s %8s %9s %12s\n' "$limit" "this tree" "$peak" "$(ratio "$peak")" "$seconds" \
    "$(ratio "$((peak - idle))")"
  if cmp -s "$work/base-$limit.out" "$work/this-$limit.out"; then
    echo "  same bytes from both builds ($(stat -c %s "$work/this-$limit.out") bytes)"
  else
    echo "  the builds sent different bytes"
  fi
done
