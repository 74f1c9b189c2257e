#!/usr/bin/env bash
# How long slow clients keep their connections, and what they cost in memory:
# the release build of questdb-extractor on its default settings (no read or
# write time-out) beside the same program built from a baseline revision and
# beside nginx on its defaults (client_header_timeout, client_body_timeout and
# send_timeout all 60 s), all started afresh and loaded at the same moment in
# the same run. Not run by CI.
#
#   bench/slow-clients.sh [clients] [seconds] [baseline-revision]
#   clients: connections of each kind, per server (default 200)
#   seconds: how long to watch them (default 150: a streamed answer only
#            stalls once the server's send buffer is full, and the workers
#            that served the stalled clients retire 30 s after they are dropped)
#   baseline-revision: default 7d094ee; "none" leaves the baseline out
#   BUILD_DIR: the release build folder (default build-release)
#   PROGRAM_BIN, BASE_BIN: use these questdb-extractor binaries instead of
#            building them
#   KINDS: the kinds to open (default all five, see below), for example
#          KINDS=no-read-file to see what those alone cost
#   needs the test PostgreSQL (scripts/test-peers.sh) for the streamed answer
#
# The kinds, each opened once and then left alone or kept slow:
#   head-trickle   sends its request head one byte a second, for ever
#   no-body        sends a head announcing 1,000 body bytes, never the body
#   big-announce   announces a 64 MiB body and sends one byte of it
#   no-read        asks for a large streamed answer (load-data of about 9 MB,
#                  nginx: a file of the same bytes) and never reads it
#   no-read-file   asks 20 times, pipelined, for the API page's script (an
#                  ordinary answer of about 1.8 MB; nginx: the same file) and
#                  never reads it
# For each kind the script prints when the first and the last of its
# connections were closed by the server (or "open" when some still were at
# the end), for no-read also how long after its answer stalled, and each
# server's resident and virtual memory before, at its peak, and at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

clients=${1:-200}
seconds=${2:-150}
base=${3:-7d094ee}
prefix=ZENTRAVELA_PLUGIN_QUESTDB
program=questdb-extractor

: "${ZT_TEST_PG_PORT:?start the test peers: eval \"\$(bash scripts/test-peers.sh)\"}"

if [ -n "${PROGRAM_BIN:-}" ]; then
  bin=$PROGRAM_BIN  # a program built elsewhere (a sanitizer build inflates the memory figures)
else
  bench_install
  build=${BUILD_DIR:-build-release}
  release_build . "$build" "$program"
  bin=$build/bin/$program
fi

bench_workdir
chmod 755 "$work"
ulimit -n 65536 2>/dev/null || true

base_bin=${BASE_BIN:-}
if [ -z "$base_bin" ] && [ "$base" != none ]; then
  echo "building $base ..." >&2
  extract_revision "$base" "$work/base"
  release_build "$work/base" "$work/base/build-release" "$program"
  base_bin=$work/base/build-release/bin/$program
fi

dead_port=$(free_port)
start_extractor program "$bin"
app_port=$port app_pid=$pid
base_port=0 base_pid=0
if [ -n "$base_bin" ]; then
  start_extractor baseline "$base_bin"
  base_port=$port base_pid=$pid
fi

# The streamed answer, and the same bytes as a file for nginx.
load_body=$(printf '{"connect_fields":[{"name":"host","value":"%s"},{"name":"port","value":"%s"},{"name":"database","value":"%s"},{"name":"login","value":"%s"},{"name":"password","value":"%s"}],"query_fields":[{"name":"sql","value":"select g, md5(g::text) from generate_series(1, 160000) g"}],"columns":[],"limit":1000}' \
  "$ZT_TEST_PG_HOST" "$ZT_TEST_PG_PORT" "$ZT_TEST_PG_DB" "$ZT_TEST_PG_USER" "$ZT_TEST_PG_PASSWORD")
printf '%s' "$load_body" >"$work/load.json"
curl -fsS -o "$work/big.json" -H 'Content-Type: application/json' --data-binary @"$work/load.json" \
  "http://127.0.0.1:$app_port/api/v1/load-data"
chmod 644 "$work/big.json"
cp node_modules/swagger-ui-dist/swagger-ui-bundle.js "$work/bundle.js"
chmod 644 "$work/bundle.js"

static_port=$(free_port)
nginx_conf 2 8192 "  client_max_body_size 100m;
  server {
    listen 127.0.0.1:$static_port;
    location = /big { default_type \"application/json\"; alias $work/big.json; }
    location = /bundle.js { default_type \"application/javascript\"; alias $work/bundle.js; }
    # The body is read whole before the (closed) upstream is tried.
    location = /echo { proxy_pass http://127.0.0.1:$dead_port; }
    location = /ok { return 200 \"ok\"; }
  }"
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_for -f "http://127.0.0.1:$static_port/ok" || { cat "$work/nginx-error.log" >&2; exit 1; }

printf 'answer of the no-read kind: %s bytes; %s connections of each kind per server, watched %s s\n' \
  "$(stat -c %s "$work/big.json")" "$clients" "$seconds"

python3 - "$clients" "$seconds" "$app_port" "$app_pid" "$static_port" "$nginx_pid" "$work/load.json" \
  "$base_port" "$base_pid" "${KINDS:-}" <<'PY'
import asyncio, os, socket, sys, time

clients, seconds = int(sys.argv[1]), float(sys.argv[2])
app_port, app_pid, static_port, nginx_pid = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
load_body = open(sys.argv[7], "rb").read()
base_port, base_pid = int(sys.argv[8]), int(sys.argv[9])
all_kinds = ("head-trickle", "no-body", "big-announce", "no-read", "no-read-file")
kinds = sys.argv[10].split() or list(all_kinds)
# name -> (port, pids to measure); the programs answer the same requests.
servers = {"program": (app_port, lambda: [app_pid])}
if base_port:
    servers["baseline"] = (base_port, lambda: [base_pid])
servers["nginx"] = (static_port, lambda: children(nginx_pid))

def requests(server):
    if server != "nginx":
        no_body = b"POST /api/v1/get-columns HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
        big = b"POST /api/v1/get-columns HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\nContent-Length: 67108864\r\n\r\n{"
        read = (b"POST /api/v1/load-data HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                % len(load_body)) + load_body
        file = b"GET /swagger/swagger-ui-bundle.js HTTP/1.1\r\nHost: b\r\n\r\n" * 20
    else:
        no_body = b"POST /echo HTTP/1.1\r\nHost: b\r\nContent-Length: 1000\r\n\r\n"
        big = b"POST /echo HTTP/1.1\r\nHost: b\r\nContent-Length: 67108864\r\n\r\n{"
        read = b"GET /big HTTP/1.1\r\nHost: b\r\n\r\n"
        file = b"GET /bundle.js HTTP/1.1\r\nHost: b\r\n\r\n" * 20
    every = {"head-trickle": None, "no-body": no_body, "big-announce": big, "no-read": read,
             "no-read-file": file}
    return {k: every[k] for k in kinds}

def memory(pids):
    rss = vsz = 0
    for pid in pids:
        try:
            for line in open("/proc/%d/status" % pid):
                if line.startswith("VmRSS:"): rss += int(line.split()[1])
                if line.startswith("VmSize:"): vsz += int(line.split()[1])
        except OSError:
            pass
    return rss // 1024, vsz // 1024

def stacks(pids):
    # Thread stacks still mapped: the writable part of each is 8 MiB (the
    # default stack size; glibc adds its guard page beside it, or takes it
    # out of it in older releases).
    n = 0
    for pid in pids:
        try:
            for line in open("/proc/%d/maps" % pid):
                lo, hi = (int(x, 16) for x in line.split()[0].split("-"))
                if hi - lo in ((8 << 20), (8 << 20) - 4096) and line.split()[1].startswith("rw"):
                    n += 1
        except OSError:
            pass
    return n

def children(pid):
    out = [pid]
    try:
        for t in os.listdir("/proc/%d/task" % pid):
            for c in open("/proc/%d/task/%s/children" % (pid, t)).read().split():
                out.append(int(c))
    except OSError:
        pass
    return out

start = time.monotonic()
closed = {}  # (server, kind) -> list of close times
no_read_ports = {}  # (server, client port) -> True once the server closed its side
stalled_at = {}  # (server, client port) -> (server's send queue, when it last changed)
after_stall = {}  # server -> seconds from a no-read answer's stall to its close

def server_sides():
    # (server port, client port) -> (TCP state, send queue) of the server's side.
    out = {}
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        f = line.split()
        local, remote = int(f[1].split(":")[1], 16), int(f[2].split(":")[1], 16)
        out[(local, remote)] = (f[3], int(f[4].split(":")[0], 16))
    return out

def mark_closed_no_read():
    # The answer stalls when the server's send queue stops growing; the bound
    # counts from then (a streamed answer fills the queue for a while first).
    sides, now = server_sides(), time.monotonic()
    for (server, cport), done in list(no_read_ports.items()):
        if done: continue
        sport = servers[server][0]
        state, queued = sides.get((sport, cport), ("gone", -1))
        if state != "01":  # no longer ESTABLISHED: the server has closed it
            no_read_ports[(server, cport)] = True
            since = stalled_at.get((server, cport), (0, now))[1]
            after_stall.setdefault(server, []).append(now - since)
        elif stalled_at.get((server, cport), (None,))[0] != queued:
            stalled_at[(server, cport)] = (queued, now)

async def watch(server, port, kind, first):
    reader = writer = None
    try:
        sock = socket.socket()
        if kind.startswith("no-read"):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
        # A reader that does not read: the stream stops taking bytes at once.
        reader, writer = await asyncio.open_connection(sock=sock, limit=1024)
        if kind == "head-trickle":
            head = b"GET /ok HTTP/1.1\r\nHost: b\r\nX-Slow: " + b"a" * 10000
            # The first byte leaves at once, as the other kinds' requests do: a
            # task started later may run seconds after the connection on a busy
            # loop, and the program's bound runs from a request's first byte
            # (nginx's from the connection), so the wait would count for it.
            writer.write(head[:1])
            async def trickle():
                for i in range(1, len(head)):
                    await asyncio.sleep(1)
                    writer.write(head[i:i + 1])
            task = asyncio.ensure_future(trickle())
        else:
            writer.write(first)
            task = None
        # Closed by the server when a read sees its end (or a reset).
        if kind.startswith("no-read"):
            # Reads nothing, so it would never see the end: the server's side of
            # the connection is watched instead (it leaves ESTABLISHED once the
            # server has closed it, its unsent answer still queued).
            no_read_ports[(server, sock.getsockname()[1])] = False
            while not no_read_ports[(server, sock.getsockname()[1])]:
                await asyncio.sleep(0.5)
        else:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
        if task: task.cancel()
        closed.setdefault((server, kind), []).append(time.monotonic() - start)
    except (ConnectionError, OSError):
        closed.setdefault((server, kind), []).append(time.monotonic() - start)

async def main():
    tasks = []
    for server, (port, _) in servers.items():
        for kind, first in requests(server).items():
            for _ in range(clients):
                tasks.append(asyncio.ensure_future(watch(server, port, kind, first)))
    mem = {name: [memory(pids())] for name, (_, pids) in servers.items()}
    stacks_before = {name: stacks(pids()) for name, (_, pids) in servers.items()}
    peak = {k: v[0] for k, v in mem.items()}
    other = []
    last_check = start
    while time.monotonic() - start < seconds:
        await asyncio.sleep(0.5)
        mark_closed_no_read()
        for name, (_, pids) in servers.items():
            m = memory(pids())
            peak[name] = (max(peak[name][0], m[0]), max(peak[name][1], m[1]))
        # Another client is served meanwhile.
        if time.monotonic() - last_check >= 10:
            t0 = last_check = time.monotonic()
            try:
                r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", app_port), 5)
                w.write(b"GET /api/health-check HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")
                ok = (await asyncio.wait_for(r.read(), 5)).startswith(b"HTTP/1.1 200")
                w.close()
            except Exception:
                ok = False
            other.append((int(t0 - start), ok, time.monotonic() - t0))
    end = {name: memory(pids()) for name, (_, pids) in servers.items()}
    stacks_end = {name: stacks(pids()) for name, (_, pids) in servers.items()}
    print("%-8s %-13s %6s %9s %9s" % ("server", "kind", "closed", "first s", "last s"))
    for server in servers:
        for kind in kinds:
            times = sorted(closed.get((server, kind), []))
            last = "%.1f" % times[-1] if len(times) == clients else "open"
            first = "%.1f" % times[0] if times else "-"
            print("%-8s %-13s %6d %9s %9s" % (server, kind, len(times), first, last))
    for server in servers:
        waits = after_stall.get(server, [])
        if waits:
            print("%-8s no-read kinds closed %.0f-%.0f s after their answers stalled" % (server, min(waits), max(waits)))
    print("%-8s %22s %22s %22s" % ("memory", "before (RSS/VSZ MiB)", "peak", "end"))
    for server in servers:
        b, p, e = mem[server][0], peak[server], end[server]
        print("%-8s %22s %22s %22s" % (server, "%d / %d" % b, "%d / %d" % p, "%d / %d" % e))
    print("%-8s %22s %22s" % ("stacks", "before (8 MiB maps)", "end"))
    for server in servers:
        print("%-8s %22d %22d" % (server, stacks_before[server], stacks_end[server]))
    served = sum(1 for _, ok, _ in other if ok)
    print("health checks of another client meanwhile: %d of %d answered, slowest %.3f s"
          % (served, len(other), max((d for _, _, d in other), default=0)))
    for t in tasks: t.cancel()

asyncio.run(main())
PY
