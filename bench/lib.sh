# shellcheck shell=bash
# Scaffolding shared by the benchmark scripts, sourced by each once it is at
# the root of the tree:
#   bench_install                  the packages of the benchmarks (install-deps.sh
#                                  bench) and the front-end assets
#   release_build SRC DIR TARGET.. Release build (no tests) of the named targets
#                                  of the tree SRC into DIR (JOBS: parallel jobs)
#   extract_revision REV DIR [PATH..]  a revision's files (all, or the PATHs) in DIR
#   bench_workdir                  a temporary folder $work and a list $pids of
#                                  processes, all stopped and removed at exit,
#                                  after the script's own on_exit if it has one
#   free_port                      a free TCP port on loopback
#   start_extractor NAME BIN [VAR=VALUE..]  the extractor BIN (environment
#                                  prefix $prefix) alone on a free port: discovery
#                                  where nothing listens, errors only, its log in
#                                  $work/NAME.log; sets port and pid once it answers
#   fake_discovery                 a discovery service on $discovery_port that
#                                  registers every program as identifier 91
#   start_shipping BIN NAME VHOST  the program NAME (binary BIN) on a free port,
#                                  registered with fake_discovery and shipping its
#                                  lines to the test broker's virtual host VHOST;
#                                  its output in $work/out and $work/err; sets port
#                                  and pid (wait for it to answer)
#   wait_for [-f] URL [TRIES]      waits until URL answers (with -f: with a
#                                  success status), every 0.1 s, TRIES times
#                                  (default 300)
#   extractor_prefix PROGRAM       sets prefix to the extractor's environment
#                                  prefix; ends the script for another name
#   nginx_conf WORKERS CONNS HTTP  writes $work/nginx.conf: nginx in the
#                                  foreground with all its files under $work,
#                                  the lines HTTP inside its http block
#   test_database                  the loopback PostgreSQL test server of
#                                  scripts/test-peers.sh: its environment,
#                                  PGPASSWORD, psql_cmd (psql on it) and
#                                  conninfo (libpq's connection string)
#   load_table NAME ROWS           a table of ROWS rows of 5 columns (int8, text,
#                                  float8, timestamp, bool) on that server
#   load_body SQL LIMIT            the JSON body of a load-data request of SQL
#                                  on that server
#   load_data_floor DIR            builds the load-data floor program into DIR
#                                  (once) and sets floor to its path

bench_install() {
  bash scripts/install-deps.sh bench
  bash scripts/install-assets.sh >/dev/null
}

release_build() {  # source dir, build dir, targets...
  local src=$1 dir=$2
  shift 2
  (cd "$src" && bash scripts/install-assets.sh >/dev/null)
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZT_TESTS=OFF >/dev/null
  ninja -C "$dir" -j"${JOBS:-$(nproc)}" "$@" >/dev/null
}

extract_revision() {  # revision, dir, paths...
  local rev=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  git archive "$rev" "$@" | tar -x -C "$dir"
}

bench_workdir() {
  work=$(mktemp -d)
  pids=()
  trap bench_exit EXIT
}

bench_exit() {
  local p
  if declare -F on_exit >/dev/null; then on_exit; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start_extractor() {  # name, binary, more environment
  local name=$1 bin=$2
  shift 2
  [ -n "${dead_port:-}" ] || dead_port=$(free_port)
  port=$(free_port)
  env "$@" "${prefix}_HTTP_PORT=$port" "${prefix}_HTTP_HOST=127.0.0.1" \
      "${prefix}_DISCOVERY_URL=http://127.0.0.1:$dead_port" \
      "${prefix}_LOG_LOG_FILE=$work/$name.log" "${prefix}_LOG_LEVEL=error" \
      "$bin" --config "$work/none.json" run >"$work/$name.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_for -f "http://127.0.0.1:$port/api/health-check" || { cat "$work/$name.out" >&2; exit 1; }
}

fake_discovery() {  # sets discovery_port; takes the registration, the look-up and the withdrawal
  discovery_port=$(free_port)
  python3 -c '
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def answer(self, body):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self): self.answer(b"{\"uuid\":91}")
    def do_GET(self):
        self.answer(b"{\"id\":91,\"name\":\"" + self.path.rsplit("/", 1)[-1].encode() + b"\"}")
    def do_DELETE(self): self.answer(b"{}")
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
' "$discovery_port" &
  pids+=($!)
}

start_shipping() {  # binary, program, virtual host
  local bin=$1 name=$2 vhost=$3 env_prefix
  case "$name" in
    dependency-service) env_prefix=ZENTRAVELA_DEPENDENCY_SERVICE ;;
    *) extractor_prefix "$name"; env_prefix=$prefix ;;
  esac
  port=$(free_port)
  env "${env_prefix}_HTTP_PORT=$port" "${env_prefix}_HTTP_HOST=127.0.0.1" \
      "${env_prefix}_DISCOVERY_URL=http://127.0.0.1:$discovery_port" \
      "${env_prefix}_LOG_LOG_FILE=$work/program.log" "${env_prefix}_LOG_PATH=$work/program.log" \
      "${env_prefix}_RABBIT_MQ_HOST=$ZT_TEST_AMQP_HOST" "${env_prefix}_RABBIT_MQ_PORT=$ZT_TEST_AMQP_PORT" \
      "${env_prefix}_RABBIT_MQ_USER=$ZT_TEST_AMQP_USER" \
      "${env_prefix}_RABBIT_MQ_PASSWORD=$ZT_TEST_AMQP_PASSWORD" \
      "${env_prefix}_RABBIT_MQ_VHOST=$vhost" \
      "$bin" --config "$work/none.json" run >"$work/out" 2>"$work/err" &
  pid=$!
}

wait_for() {  # [-f] url [tries]
  local fail=
  if [ "$1" = -f ]; then
    fail=-f
    shift
  fi
  local i
  for ((i = 0; i < ${2:-300}; i++)); do
    curl $fail -sS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing answers at $1" >&2
  return 1
}

extractor_prefix() {  # program
  case "$1" in
    questdb-extractor) prefix=ZENTRAVELA_PLUGIN_QUESTDB ;;
    druid-extractor) prefix=ZENTRAVELA_PLUGIN_DRUID ;;
    *) echo "unknown program: $1" >&2; exit 2 ;;
  esac
}

nginx_conf() {  # workers, connections per worker, lines of the http block
  mkdir -p "$work/nginx"
  cat >"$work/nginx.conf" <<CONF
worker_processes $1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections $2; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
$3
}
CONF
}

test_database() {
  local peers
  peers=$(bash scripts/test-peers.sh)  # a peer that does not start ends the script here
  eval "$peers"
  export PGPASSWORD=$ZT_TEST_PG_PASSWORD
  psql_cmd=(psql -h "$ZT_TEST_PG_HOST" -p "$ZT_TEST_PG_PORT" -U "$ZT_TEST_PG_USER" -d "$ZT_TEST_PG_DB"
    -v ON_ERROR_STOP=1)
  # shellcheck disable=SC2034 # for the scripts that source this file
  conninfo="host=$ZT_TEST_PG_HOST port=$ZT_TEST_PG_PORT user=$ZT_TEST_PG_USER dbname=$ZT_TEST_PG_DB"
}

load_table() {  # name, rows
  echo "loading $2 rows into $1 ..." >&2
  "${psql_cmd[@]}" -q <<SQL
CREATE TABLE $1 AS
  SELECT g::int8 AS id, 'name-' || g AS name, g::float8 / 7 AS amount,
         (timestamp '2026-01-01 00:00:00' - g * interval '1.25 second')::timestamp AS ts,
         (g % 2 = 0) AS flag
  FROM generate_series(1, $2) AS g;
ANALYZE $1;
SQL
}

load_body() {  # sql, limit
  cat <<JSON
{"connect_fields":[{"name":"host","value":"$ZT_TEST_PG_HOST"},{"name":"port","value":"$ZT_TEST_PG_PORT"},
{"name":"login","value":"$ZT_TEST_PG_USER"},{"name":"password","value":"$ZT_TEST_PG_PASSWORD"},
{"name":"database","value":"$ZT_TEST_PG_DB"}],
"query_fields":[{"name":"sql","value":"$1"}],"columns":[],"limit":$2}
JSON
}

load_data_floor() {  # dir
  mkdir -p "$1"
  floor=$1/load-data-floor
  if [ ! -x "$floor" ] || [ bench/load-data-floor.cpp -nt "$floor" ]; then
    g++ -std=c++20 -O2 -o "$floor" bench/load-data-floor.cpp -lpq
  fi
}
