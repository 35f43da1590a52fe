#!/usr/bin/env python3
"""Idle-connection flood against the daemon: do API answers and a BMP
router's first routes still come through while CONNS idle HTTP connections
(reopened as soon as they are closed) press on the API?

  bench/api/idle_flood.py BUILD [--conns 21000] [--fd-limit 16384] [--settle 20]

Runs BUILD's daemon (its descriptor limit set to --fd-limit, as a service
manager would) with one BMP vantage on loopback ports, then without and
with the flood measures:
  - api_kept_ms: a request on an API connection opened before the flood
    (median of 20);
  - api_new: of 20 new connections sending /health, how many are answered,
    and the median time of those answered;
  - bmp_route_s: from a router's connect (tools/replay, examples/demo.bmp)
    until one of its routes is answered, polled on the kept connection.
Only loopback addresses are used; every loop is bounded in time."""
import argparse
import multiprocessing
import os
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time

# A route of examples/demo.bmp: 200 while the router's table holds it.
ROUTE = "/v1/vantages/edge1/lpm?ip=203.0.113.7"
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Flood:
    """Keeps `n` idle connections to the port, reopening closed ones; run in
    processes of its own, as one process may not hold that many descriptors."""

    def __init__(self, port, n, first, stop):
        self.port, self.n, self.first, self.stop, self.open = port, n, first, stop, 0
        self.sel = selectors.DefaultSelector()

    def connect(self, i):
        s = socket.socket()
        s.setblocking(False)
        s.bind(("127.0.%d.%d" % (1 + i // 250 % 200, 1 + i % 250), 0))
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        self.sel.register(s, selectors.EVENT_READ, i)
        self.open += 1

    def run(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        for i in range(self.first, self.first + self.n):
            self.connect(i)
        while not self.stop.is_set():
            for key, _ in self.sel.select(0.2):
                s = key.fileobj
                try:
                    data = s.recv(64)
                except OSError:
                    data = b""
                if not data:
                    self.sel.unregister(s)
                    s.close()
                    self.open -= 1
                    self.connect(key.data)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


class Kept:
    """One keep-alive API connection."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)

    def get(self, path):
        t = time.monotonic()
        self.s.sendall(("GET %s HTTP/1.1\r\nHost: b\r\n\r\n" % path).encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += self.s.recv(65536)
        head, _, body = buf.partition(b"\r\n\r\n")
        n = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0].split(b":")[1])
        while len(body) < n:
            body += self.s.recv(65536)
        return int(head.split()[1]), (time.monotonic() - t) * 1000


def new_conn(port):
    t = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")
        ok = s.recv(12).startswith(b"HTTP/1.1 200")
        s.close()
    except OSError:
        ok = False
    return ok, (time.monotonic() - t) * 1000


def measure(build, api, bmp, kept, label):
    kept_ms = []
    for _ in range(20):
        kept_ms.append(kept.get("/health")[1])
        time.sleep(0.05)
    new = [new_conn(api) for _ in range(20)]
    answered = [ms for ok, ms in new if ok]
    t = time.monotonic()
    rep = subprocess.Popen([os.path.join(build, "tools/replay/vizo-replay"),
                            os.path.join(ROOT, "examples/demo.bmp"), "127.0.0.1:%d" % bmp,
                            "--source", "127.0.0.2", "--hold-seconds", "1", "--max-seconds", "60"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ready = None
    while time.monotonic() - t < 60:
        if kept.get(ROUTE)[0] == 200:
            ready = time.monotonic() - t
            break
        time.sleep(0.02)
    rep.wait()
    print("%-12s api_kept_ms %.2f  api_new %d/20 answered, median %s ms  bmp_route_s %s" % (
        label, statistics.median(kept_ms), len(answered),
        "%.1f" % statistics.median(answered) if answered else "-",
        "%.2f" % ready if ready is not None else "timeout"))
    # The router's session ends; wait until its routes are gone again.
    for _ in range(200):
        if kept.get(ROUTE)[0] != 200:
            break
        time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--conns", type=int, default=21000)
    ap.add_argument("--fd-limit", type=int, default=16384)
    ap.add_argument("--settle", type=float, default=20)
    a = ap.parse_args()
    api, bmp = free_port(), free_port()
    work = tempfile.mkdtemp()
    with open(os.path.join(work, "fabric.json"), "w") as f:
        f.write('{"nodes": {"e": {"host": "edge1"}}}')
    with open(os.path.join(work, "config.yaml"), "w") as f:
        f.write("listen: {api: '127.0.0.1:%d', bmp: '127.0.0.1:%d'}\nlog: {level: warn}\n"
                "api: {rate_limit: 0}\nfabric_map: %s/fabric.json\n"
                "vantages:\n  - {id: edge1, kind: bmp, sources: [127.0.0.2]}\n" % (api, bmp, work))
    log = open(os.path.join(work, "daemon.log"), "w")
    d = subprocess.Popen(["prlimit", "--nofile=%d:%d" % (a.fd_limit, a.fd_limit),
                          os.path.join(a.build, "cmd/orvalis-vizo/orvalis-vizo"),
                          "-config", os.path.join(work, "config.yaml")], stderr=log)
    try:
        for _ in range(100):
            try:
                kept = Kept(api)
                break
            except OSError:
                time.sleep(0.1)
        measure(a.build, api, bmp, kept, "quiet")
        stop = multiprocessing.Event()
        per = 10000
        procs = [multiprocessing.Process(target=lambda f: Flood(api, min(per, a.conns - f), f, stop).run(),
                                         args=(f,), daemon=True) for f in range(0, a.conns, per)]
        for p in procs:
            p.start()
        time.sleep(a.settle)
        fds = int(subprocess.run(["sh", "-c", "ls /proc/%d/fd | wc -l" % d.pid],
                                 capture_output=True, text=True).stdout or 0)
        print("flood: %d connections from %d processes; the daemon holds %d descriptors" % (
            a.conns, len(procs), fds))
        measure(a.build, api, bmp, kept, "flooded")
        stop.set()
        for p in procs:
            p.join(10)
    finally:
        d.terminate()
        d.wait(10)
        log.close()
        with open(os.path.join(work, "daemon.log")) as f:
            warns = [l for l in f if "WARN" in l]
        print("daemon warnings: %d%s" % (len(warns), (", first: " + warns[0].strip()) if warns else ""))


main()
