"""A loopback TCP proxy between a program and its AMQP broker, for
bench/broker-logging.sh. It prints its proxy port and its control port, then
takes one command per control connection:

  pass        new connections pass normally
  mute        new connections go mute once the broker has sent channel.open-ok
              (they stay open, nothing more passes either way)
  throttle N  at most N bytes a second pass toward the broker on every
              connection (0: no limit); the proxy reads no more than passes,
              so the program's send buffer fills
  drop        cuts every connection
  muted       answers how many connections went mute so far
"""

import selectors
import socket
import sys
import time

CHANNEL_OPEN_OK = (20 << 16) | 11


class Pair:
    def __init__(self, client, broker, watching):
        self.client = client
        self.broker = broker
        self.watching = watching
        self.muted = False
        self.pending = bytearray()
        self.budget = 0.0


def main():
    target = (sys.argv[1], int(sys.argv[2]))
    listen = socket.create_server(("127.0.0.1", 0))
    control = socket.create_server(("127.0.0.1", 0))
    print(listen.getsockname()[1], control.getsockname()[1], flush=True)
    mute_new = False
    throttle = 0
    muted = 0
    pairs = []
    last = time.monotonic()

    def close(p):
        for s in (p.client, p.broker):
            try:
                s.close()
            except OSError:
                pass

    def from_broker(p, data):
        nonlocal muted
        if p.muted:
            return
        if not p.watching:
            p.client.sendall(data)
            return
        p.pending += data
        while len(p.pending) >= 7:
            size = int.from_bytes(p.pending[3:7], "big")
            whole = 7 + size + 1
            if len(p.pending) < whole:
                return
            frame = bytes(p.pending[:whole])
            del p.pending[:whole]
            p.client.sendall(frame)
            if frame[0] == 1 and size >= 4 and int.from_bytes(frame[7:11], "big") == CHANNEL_OPEN_OK:
                p.muted = True
                p.pending.clear()
                muted += 1
                return

    while True:
        now = time.monotonic()
        passed, last = now - last, now
        sel = selectors.DefaultSelector()
        sel.register(listen, selectors.EVENT_READ, ("listen", None))
        sel.register(control, selectors.EVENT_READ, ("control", None))
        for p in pairs:
            if throttle:
                p.budget = min(p.budget + passed * throttle, throttle)
            if not throttle or p.budget >= 1:
                sel.register(p.client, selectors.EVENT_READ, ("client", p))
            sel.register(p.broker, selectors.EVENT_READ, ("broker", p))
        events = sel.select(0.02 if throttle else 0.2)
        sel.close()
        gone = set()
        for key, _ in events:
            kind, p = key.data
            if kind == "listen":
                c, _ = listen.accept()
                try:
                    b = socket.create_connection(target)
                except OSError:
                    c.close()
                    continue
                pairs.append(Pair(c, b, mute_new))
            elif kind == "control":
                c, _ = control.accept()
                with c:
                    words = c.makefile().readline().split()
                    answer = "ok"
                    if words[0] == "pass":
                        mute_new = False
                    elif words[0] == "mute":
                        mute_new = True
                    elif words[0] == "throttle":
                        throttle = int(words[1])
                        for q in pairs:
                            q.budget = 0.0
                    elif words[0] == "drop":
                        for q in pairs:
                            close(q)
                        pairs = []
                        gone.clear()
                    elif words[0] == "muted":
                        answer = str(muted)
                    c.sendall((answer + "\n").encode())
            elif p in pairs and id(p) not in gone:
                try:
                    if kind == "client":
                        want = int(p.budget) if throttle else 65536
                        data = p.client.recv(min(want, 65536))
                        if not data:
                            raise OSError
                        p.budget -= len(data)
                        if not p.muted:
                            p.broker.sendall(data)
                    else:
                        data = p.broker.recv(65536)
                        if not data:
                            raise OSError
                        from_broker(p, data)
                except OSError:
                    gone.add(id(p))
                    close(p)
        pairs = [p for p in pairs if id(p) not in gone]


if __name__ == "__main__":
    main()
