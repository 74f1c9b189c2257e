#!/usr/bin/env python3
"""The platform around a dependency service, for bench/dependency-walk.sh:
a discovery service that finds a manager and a dashboard service, a manager
that knows every token and answers the dependants of widget 1 with one large
answer, and a dashboard service that knows of no dependants. Each listens on
a loopback port of its own; the discovery port is printed once all listen.

  dependency_platform.py RECORDS

The manager's answer holds RECORDS records, each naming the dependants of
type dashboard-project (none of them with rows), built once at the start.
"""
import http.server
import json
import sys
import threading


def server(handler):
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


class Answering(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the service stopped reading: its bound ended the transfer

    def log_message(self, *args):
        pass


def main():
    records = int(sys.argv[1])
    record = b'{"entity_type":"dashboard-project","action_type":"deleted"}'
    large = b"[" + b",".join([record] * records) + b"]"

    class Manager(Answering):
        def do_POST(self):
            self.answer(200, b'{"error_response_code":0,"user_access_info":{"user_id":7}}')

        def do_GET(self):
            if self.path.startswith("/api/module/v1/entities/widget/"):
                self.answer(200, large)
            else:
                self.answer(200, b"[]")

    class Dashboard(Answering):
        def do_GET(self):
            self.answer(200, b"[]")

    manager = server(Manager)
    dashboard = server(Dashboard)
    where = {
        "manager": manager.server_address[1],
        "dashboard": dashboard.server_address[1],
    }

    class Discovery(Answering):
        def do_POST(self):
            self.answer(500, b"{}")

        def do_DELETE(self):
            self.answer(200, b"{}")

        def do_GET(self):
            name = self.path.rsplit("/", 1)[-1]
            if name not in where:
                self.answer(404, b"{}")
                return
            url = "http://127.0.0.1:%d" % where[name]
            self.answer(200, json.dumps({"id": 3, "back_url": url}).encode())

    discovery = server(Discovery)
    print(discovery.server_address[1], flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
