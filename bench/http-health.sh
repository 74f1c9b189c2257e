#!/usr/bin/env bash
# Requests per second of GET /api/health-check on the release build of an
# extractor, beside a plain static server (nginx) answering the same bytes on
# loopback in the same run. Not run by CI.
#
#   bench/http-health.sh [program] [duration] [connections]
#   program: questdb-extractor (default), druid-extractor, or http-bench-server
#            (the HTTP layer alone, with a middleware chain like the extractors')
#   BUILD_DIR: the release build folder (default build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

program=${1:-questdb-extractor}
duration=${2:-10s}
connections=${3:-64}
threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))

case "$program" in
  questdb-extractor) prefix=ZENTRAVELA_PLUGIN_QUESTDB ;;
  druid-extractor) prefix=ZENTRAVELA_PLUGIN_DRUID ;;
  http-bench-server) prefix= ;;
  *) echo "unknown program: $program" >&2; exit 2 ;;
esac

bench_install
build=${BUILD_DIR:-build-release}
release_build . "$build" "$program"

bench_workdir
# nginx workers run as an unprivileged user when started by root: they must read the answer file.
chmod 755 "$work"

# The program: registration goes to a closed loopback port and keeps retrying
# in the background, which does not touch the HTTP path being measured.
app_port=$(free_port)
dead_port=$(free_port)
if [ "$program" = http-bench-server ]; then
  "$build/bin/$program" "$app_port" 127.0.0.1 >"$work/program.out" 2>&1 &
else
  env "${prefix}_HTTP_PORT=$app_port" "${prefix}_HTTP_HOST=127.0.0.1" \
      "${prefix}_DISCOVERY_URL=http://127.0.0.1:$dead_port" \
      "${prefix}_LOG_LOG_FILE=$work/program.log" \
      "$build/bin/$program" --config "$work/none.json" run >"$work/program.out" 2>&1 &
fi
pids+=($!)
app_url="http://127.0.0.1:$app_port/api/health-check"
wait_for -f "$app_url" || { cat "$work/program.out" >&2; exit 1; }

# The static baseline: the very bytes and content type of the program's answer.
curl -fsS "$app_url" >"$work/health.json"
chmod 644 "$work/health.json"
static_port=$(free_port)
nginx_conf "$threads" 4096 "  server {
    listen 127.0.0.1:$static_port;
    location = /api/health-check {
      default_type \"application/json; charset=utf-8\";
      alias $work/health.json;
    }
  }"
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
static_url="http://127.0.0.1:$static_port/api/health-check"
wait_for -f "$static_url" || { cat "$work/nginx-error.log" >&2; exit 1; }

if ! cmp -s "$work/health.json" <(curl -fsS "$static_url"); then
  echo "the static server does not answer the same bytes" >&2
  exit 1
fi

rate() {
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1" | tee -a "$work/wrk.txt" |
    awk '/^Requests\/sec:/ {print $2}'
}

echo "GET /api/health-check, $threads threads, $connections connections, $duration each"
# A short warm-up of both, then the measured runs.
wrk -t1 -c4 -d1s "$app_url" >/dev/null
wrk -t1 -c4 -d1s "$static_url" >/dev/null
app_rps=$(rate "$app_url")
static_rps=$(rate "$static_url")
printf '%-20s %12s req/s\n' "$program" "$app_rps" "nginx (static)" "$static_rps"
awk -v a="$app_rps" -v s="$static_rps" 'BEGIN { if (s > 0) printf "ratio %s / nginx: %.2f\n", "'"$program"'", a / s }'
