#!/usr/bin/env python3
# Helper of bench/flows.sh, run in a namespace of the bench.
#   flow_holder.py serve ADDR PORT      accepts connections and holds them until the peer closes
#   flow_holder.py open ADDR PORT       reads commands on stdin:
#       "open N"  opens N more connections (200 at a time), answers "open TOTAL" once each is
#                 established and has had one byte echoed through it
#       "close"   closes them all and answers "closed"
# Each connection moves one byte each way, so the engine's flow has passed its relay's
# first read and write (the state an idle flow of a real application is in).
import os
import resource
import selectors
import socket
import sys

_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def serve(addr, port):
    sel = selectors.DefaultSelector()
    ls = socket.create_server((addr, port), backlog=4096)
    ls.setblocking(False)
    sel.register(ls, selectors.EVENT_READ)
    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            s = key.fileobj
            if s is ls:
                try:
                    c, _ = ls.accept()
                except BlockingIOError:
                    continue
                c.setblocking(False)
                sel.register(c, selectors.EVENT_READ)
                continue
            try:
                data = s.recv(64)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if data:
                s.send(data)
            else:
                sel.unregister(s)
                s.close()


def client(addr, port):
    socks = []
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "open":
            n = int(words[1])
            while n > 0:
                step = min(n, 200)
                n -= step
                batch = []
                for _ in range(step):
                    s = socket.create_connection((addr, port), timeout=30)
                    s.sendall(b"x")
                    batch.append(s)
                for s in batch:
                    if s.recv(1) != b"x":
                        print("echo missing", flush=True)
                        sys.exit(1)
                socks += batch
            print(f"open {len(socks)}", flush=True)
        elif words[0] == "close":
            for s in socks:
                s.close()
            socks = []
            print("closed", flush=True)


if __name__ == "__main__":
    mode, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    serve(addr, port) if mode == "serve" else client(addr, port)
