#!/usr/bin/env bash
# Streams a 5-column query result through questdb-extractor's load-data and
# prints, from one run, the time for the whole answer received by curl beside
# the time psql takes for the same query on the same server, their ratio, and
# the extractor's peak memory for two result sizes. Not run by CI.
#
#   bench/load-data.sh [rows] [limit]     (defaults: 1000000 and 10000)
#
# Uses the loopback PostgreSQL test server of scripts/test-peers.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

rows=${1:-1000000}
limit=${2:-10000}
small=$((rows / 10))

bash scripts/install-deps.sh
bash scripts/install-assets.sh
eval "$(bash scripts/test-peers.sh 2>/dev/null)"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZT_TESTS=OFF >/dev/null
ninja -C build-release -j"${JOBS:-$(nproc)}" questdb-extractor >/dev/null

export PGPASSWORD=$ZT_TEST_PG_PASSWORD
psql_cmd=(psql -h "$ZT_TEST_PG_HOST" -p "$ZT_TEST_PG_PORT" -U "$ZT_TEST_PG_USER" -d "$ZT_TEST_PG_DB" -v ON_ERROR_STOP=1)

echo "loading $rows rows into bench_rows ..." >&2
"${psql_cmd[@]}" -q <<SQL
DROP TABLE IF EXISTS bench_rows;
CREATE TABLE bench_rows AS
  SELECT g AS id, 'name-' || g AS name, g * 1.5 AS amount,
         now() - g * interval '1 second' AS ts, (g % 2 = 0) AS flag
  FROM generate_series(1, $rows) AS g;
ANALYZE bench_rows;
SQL

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start_extractor() {
  port=$(free_port)
  env ZENTRAVELA_PLUGIN_QUESTDB_HTTP_PORT="$port" \
      ZENTRAVELA_PLUGIN_QUESTDB_DISCOVERY_URL="http://127.0.0.1:$(free_port)" \
      ZENTRAVELA_PLUGIN_QUESTDB_LOG_LOG_FILE="$work/extractor.log" \
      build-release/bin/questdb-extractor --config "$work/none.json" run >"$work/extractor.out" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/api/health-check" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the extractor did not start" >&2
  cat "$work/extractor.out" >&2
  exit 1
}

stop_extractor() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

body() {
  cat <<JSON
{"connect_fields":[{"name":"host","value":"$ZT_TEST_PG_HOST"},{"name":"port","value":"$ZT_TEST_PG_PORT"},
{"name":"login","value":"$ZT_TEST_PG_USER"},{"name":"password","value":"$ZT_TEST_PG_PASSWORD"},
{"name":"database","value":"$ZT_TEST_PG_DB"}],
"query_fields":[{"name":"sql","value":"$1"}],"columns":[],"limit":$limit}
JSON
}

seconds() { python3 -c 'import sys,time; print(f"{time.time():.3f}")'; }

# Peak resident memory (KiB) of the extractor after streaming the given query.
stream() {
  local query=$1
  body "$query" >"$work/body.json"
  local t0 t1
  t0=$(seconds)
  curl -fsS -o "$work/answer" -H 'Content-Type: application/json' --data-binary @"$work/body.json" \
    "http://127.0.0.1:$port/api/v1/load-data"
  t1=$(seconds)
  if ! tail -c 200 "$work/answer" | grep -q '"complete":true'; then
    echo "the stream did not complete:" >&2
    tail -c 500 "$work/answer" >&2
    exit 1
  fi
  elapsed=$(python3 -c "print(f'{$t1 - $t0:.3f}')")
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
}

query_all="SELECT id, name, amount, ts, flag FROM bench_rows"
query_small="SELECT id, name, amount, ts, flag FROM bench_rows LIMIT $small"

start_extractor
stream "$query_small"
small_peak=$peak
stop_extractor

start_extractor
stream "$query_all"
ours=$elapsed
large_peak=$peak
bytes=$(stat -c %s "$work/answer")
stop_extractor

t0=$(seconds)
"${psql_cmd[@]}" -At -c "$query_all" >/dev/null
t1=$(seconds)
psql_time=$(python3 -c "print(f'{$t1 - $t0:.3f}')")

printf '%-40s %12s\n' "rows / limit" "$rows / $limit"
printf '%-40s %12s s   (%s bytes)\n' "load-data received whole by curl" "$ours" "$bytes"
printf '%-40s %12s s\n' "psql -At > /dev/null (baseline)" "$psql_time"
printf '%-40s %12s\n' "ratio (load-data / psql)" "$(python3 -c "print(f'{$ours / $psql_time:.2f}')")"
printf '%-40s %12s KiB\n' "extractor peak RSS, $small rows" "$small_peak"
printf '%-40s %12s KiB\n' "extractor peak RSS, $rows rows" "$large_peak"
