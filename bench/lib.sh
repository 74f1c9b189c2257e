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
#   wait_for [-f] URL [TRIES]      waits until URL answers (with -f: with a
#                                  success status), every 0.1 s, TRIES times
#                                  (default 300)
#   extractor_prefix PROGRAM       sets prefix to the extractor's environment
#                                  prefix; ends the script for another name
#   nginx_conf WORKERS CONNS HTTP  writes $work/nginx.conf: nginx in the
#                                  foreground with all its files under $work,
#                                  the lines HTTP inside its http block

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
