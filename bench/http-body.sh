#!/usr/bin/env bash
# Time and peak memory of taking in a large request body: POST
# /api/v1/get-columns on the release build of an extractor with 1, 10 and
# 50 MB JSON bodies (read, parsed and bound; the connection fields point at a
# closed port, so the answer follows at once), beside curl posting the same
# bytes to a plain nginx that reads the whole body before it answers, in the
# same run. Not run by CI.
#
#   bench/http-body.sh [program] [runs]
#   program: questdb-extractor (default) or druid-extractor
#   runs:    posts per body and server; the median is shown (default 3)
#   SIZES:   body sizes in MB (default "1 10 50")
#   PARALLEL: also post that many of the largest "fields" body at once (default 0)
#   BUILD_DIR: the release build folder (default build-release)
#
# Two body shapes per size: "fields", many query fields of about 220 bytes
# each (what a large request looks like, and the most work for the parser),
# and "value", one query field holding the whole size (mostly the transfer).
# Peak memory is the largest growth of the extractor's peak resident set
# during one post (the first on a freshly started program), over the body's size.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

program=${1:-questdb-extractor}
runs=${2:-3}
sizes=${SIZES:-1 10 50}

extractor_prefix "$program"

bench_install
build=${BUILD_DIR:-build-release}
release_build . "$build" "$program"

bench_workdir
chmod 755 "$work"

dead_port=$(free_port)

# The bodies.
for mb in $sizes; do
  python3 - "$work" "$mb" "$dead_port" <<'PY'
import json, sys
work, mb, dead = sys.argv[1], int(sys.argv[2]), sys.argv[3]
target = mb * 1024 * 1024
connect = [{"name": "host", "value": "127.0.0.1"}, {"name": "port", "value": dead},
           {"name": "user", "value": "bench"}, {"name": "password", "value": "bench"},
           {"name": "database", "value": "bench"}]
value = "v" * 200
fields, size, i = [], 0, 0
while size < target:
    f = {"name": "f%d" % i, "value": value}
    fields.append(f)
    size += len(json.dumps(f)) + 2
    i += 1
with open("%s/fields-%d.json" % (work, mb), "w") as out:
    json.dump({"connect_fields": connect, "query_fields": fields}, out)
with open("%s/value-%d.json" % (work, mb), "w") as out:
    json.dump({"connect_fields": connect,
               "query_fields": [{"name": "query", "value": "q" * target}]}, out)
PY
done

# The program, started afresh for every row so that memory kept by the
# allocator from an earlier post does not hide the peak. Registration goes to a
# closed loopback port and keeps retrying in the background, which does not
# touch the path being measured.
app_port=$(free_port)
app_url="http://127.0.0.1:$app_port/api/v1/get-columns"
app_pid=
start_program() {
  env "${prefix}_HTTP_PORT=$app_port" "${prefix}_HTTP_HOST=127.0.0.1" \
      "${prefix}_DISCOVERY_URL=http://127.0.0.1:$dead_port" \
      "${prefix}_LOG_LOG_FILE=$work/program.log" \
      "$build/bin/$program" --config "$work/none.json" run >"$work/program.out" 2>&1 &
  app_pid=$!
  pids+=($app_pid)
  wait_for "http://127.0.0.1:$app_port/api/health-check" || { cat "$work/program.out" >&2; exit 1; }
}
stop_program() {
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
}

# The baseline: nginx reads the whole body into memory before it passes the
# request on (to a closed port, so it answers 502 at once).
static_port=$(free_port)
nginx_conf 1 64 "  client_max_body_size 0;
  client_body_buffer_size 128m;
  server {
    listen 127.0.0.1:$static_port;
    location / { proxy_pass http://127.0.0.1:$dead_port; }
  }"
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
static_url="http://127.0.0.1:$static_port/api/v1/get-columns"
wait_for "$static_url" || { cat "$work/nginx-error.log" >&2; exit 1; }

kb() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$app_pid/status"; }

# The status and the seconds of one post, its answer read whole.
post() {
  curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' -H 'Content-Type: application/json' \
    --data-binary "@$2" "$1"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-7s %6s %12s %9s %12s %9s %6s %14s %8s\n' shape MB "$program s" "MB/s" "nginx s" "MB/s" ratio "peak growth MB" "x body"
for mb in $sizes; do
  for shape in fields value; do
    file="$work/$shape-$mb.json"
    bytes=$(stat -c %s "$file")
    app_times=()
    static_times=()
    peak=0
    start_program
    for _ in $(seq 1 "$runs"); do
      # The peak resident set is reset to the current one before each post.
      echo 5 >"/proc/$app_pid/clear_refs"
      before=$(kb VmRSS)
      read -r code t < <(post "$app_url" "$file")
      [ "$code" -ge 300 ] || { echo "get-columns answered $code" >&2; exit 1; }
      app_times+=("$t")
      grow=$(( $(kb VmHWM) - before ))
      (( grow > peak )) && peak=$grow
      read -r code t < <(post "$static_url" "$file")
      static_times+=("$t")
    done
    stop_program
    a=$(printf '%s\n' "${app_times[@]}" | median)
    s=$(printf '%s\n' "${static_times[@]}" | median)
    awk -v shape="$shape" -v b="$bytes" -v a="$a" -v s="$s" -v p="$peak" 'BEGIN {
      mb = b / 1048576
      printf "%-7s %6.1f %12.3f %9.1f %12.3f %9.1f %6.2f %14.1f %8.2f\n",
        shape, mb, a, mb / a, s, mb / s, s / a, p / 1024, (p * 1024) / b }'
  done
done
echo "ratio: nginx time / $program time (1 = as fast as nginx taking in the same bytes)"

# Optionally, PARALLEL posts of the largest "fields" body at once.
parallel=${PARALLEL:-0}
if (( parallel > 0 )); then
  largest=$(printf '%s\n' $sizes | sort -n | tail -1)
  file="$work/fields-$largest.json"
  bytes=$(stat -c %s "$file")
  start_program
  before=$(kb VmRSS)
  t0=$(date +%s.%N)
  posts=()
  for _ in $(seq 1 "$parallel"); do
    post "$app_url" "$file" >/dev/null &
    posts+=($!)
  done
  for p in "${posts[@]}"; do wait "$p" || true; done
  t1=$(date +%s.%N)
  grow=$(( $(kb VmHWM) - before ))
  stop_program
  awk -v n="$parallel" -v b="$bytes" -v t0="$t0" -v t1="$t1" -v p="$grow" 'BEGIN {
    t = t1 - t0
    printf "%d posts of %.1f MB at once: %.3f s, %.1f MB/s in all, peak growth %.1f MB (%.2f x their bodies)\n",
      n, b / 1048576, t, n * b / 1048576 / t, p / 1024, (p * 1024) / (n * b) }'
fi
