"""The daemon binary on demo-like data, on loopback ports picked at start.

Vantages, in registration order:
  - edge1 .. edgeN: BMP, fed examples/demo.bmp (odd numbers) or
    examples/demo2.bmp (even numbers: some routes missing, some changed) by
    vizo-replay from their own loopback source addresses (127.0.0.2, ...);
  - leaf1.demo.example: a fake switch with the bundled CLI texts;
  - big.demo.example: a fake switch with a generated table (--table-rows);
  - MARKUP_ID: a fake switch that answers HTTP 500 on a path full of markup,
    so both the vantage id and its last_error carry "<script>" and quotes.

Where Debian's stayrtr is installed, it serves examples/demo-vrps.json as the
daemon's RPKI cache (self.rpki is then true) and the start waits for the
VRPs to arrive.

Used as a context manager; every process started is stopped at exit.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

MARKUP_ID = 'x<script>alert("id")</script>\'.demo'
MARKUP_PATH = '/command-api/<script>alert("err")</script>\'q\''
AUTH = "demo:demo"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url, headers=None, method="GET"):
    req = urllib.request.Request(url, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers.items()), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers.items()), e.read()


class Demo:
    def __init__(self, build_dir, source_dir, bmp_vantages=2, big_rows=2400):
        self.build = build_dir
        self.src = source_dir
        self.bmp_vantages = bmp_vantages
        self.big_rows = big_rows
        self.procs = []
        self.dir = None

    # ---- lifecycle -----------------------------------------------------
    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        # A daemon that ended on its own is a finding: show why.
        daemon = getattr(self, "daemon", None)
        if daemon is not None and daemon.poll() is not None:
            sys.stderr.write("daemon exited with %s; its log ends:\n" % daemon.returncode)
            with open(self.daemon_log, errors="replace") as f:
                sys.stderr.write("".join(f.readlines()[-60:]))
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def _spawn(self, argv, **kw):
        self.last_log = os.path.join(self.dir, "log-%d.txt" % len(self.procs))
        with open(self.last_log, "wb") as log:
            p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=self.env, **kw)
        self.procs.append(p)
        return p

    def _switch(self, name, extra):
        port_file = os.path.join(self.dir, name + ".port")
        self._spawn(["python3", os.path.join(self.src, "tools/fake_switch/fake_switch.py"),
                     "--listen", "127.0.0.1:0", "--port-file", port_file,
                     "--auth-env", "VIZO_WEB_TEST_AUTH", "--exit-with-parent"] + extra)
        for _ in range(200):
            if os.path.exists(port_file):
                with open(port_file) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            time.sleep(0.05)
        raise RuntimeError("fake switch %s did not start" % name)

    def _start(self):
        self.dir = tempfile.mkdtemp(prefix="vizo-web-")
        self.env = dict(os.environ, VIZO_WEB_TEST_AUTH=AUTH)
        leaf = self._switch("leaf", [])
        big = self._switch("big", ["--table-rows", str(self.big_rows)])
        bad = self._switch("bad", ["--path", MARKUP_PATH, "--status", "500"])

        self.edges = ["edge%d.demo.example" % (i + 1) for i in range(self.bmp_vantages)]
        self.ids = self.edges + ["leaf1.demo.example", "big.demo.example", MARKUP_ID]
        fabric = {"nodes": {"n%d" % i: {"host": h} for i, h in enumerate(self.ids)}}
        fabric_path = os.path.join(self.dir, "fabric.json")
        with open(fabric_path, "w") as f:
            json.dump(fabric, f)

        self.rpki = shutil.which("stayrtr") is not None
        if self.rpki:
            rtr_port = free_port()
            self._spawn(["stayrtr", "-bind", "127.0.0.1:%d" % rtr_port, "-cache",
                         os.path.join(self.src, "examples/demo-vrps.json"), "-checktime=false",
                         "-metrics.addr", "127.0.0.1:0", "-loglevel", "error"])

        self.api_port, bmp_port = free_port(), free_port()
        lines = ["listen:", "  api: 127.0.0.1:%d" % self.api_port,
                 "  bmp: 127.0.0.1:%d" % bmp_port, "log:", "  level: warn",
                 "api:", "  rate_limit: 0", "fabric_map: " + json.dumps(fabric_path),
                 "vantages:"]
        for i, e in enumerate(self.edges):
            lines += ["  - id: " + e, "    kind: bmp", "    sources: [127.0.0.%d]" % (i + 2)]
        for vid, port, path in [("leaf1.demo.example", leaf, "/command-api"),
                                ("big.demo.example", big, "/command-api"),
                                (MARKUP_ID, bad, MARKUP_PATH)]:
            lines += ["  - id: " + json.dumps(vid), "    kind: rpcapi",
                      "    url: " + json.dumps("http://127.0.0.1:%d%s" % (port, path)),
                      "    auth_env: VIZO_WEB_TEST_AUTH", "    interval: 5s"]
        if self.rpki:
            lines += ["rpki:", "  caches:",
                      '    - {address: "127.0.0.1:%d", preference: 1}' % rtr_port]
        cfg = os.path.join(self.dir, "config.yaml")
        with open(cfg, "w") as f:
            f.write("\n".join(lines) + "\n")

        self.daemon = self._spawn([os.path.join(self.build, "cmd/orvalis-vizo/orvalis-vizo"),
                                   "-config", cfg])
        self.daemon_log = self.last_log
        self.base = "http://127.0.0.1:%d" % self.api_port
        self._wait(lambda: fetch(self.base + "/health")[0] == 200, "daemon health")
        for i in range(self.bmp_vantages):
            self._spawn([os.path.join(self.build, "tools/replay/vizo-replay"),
                         os.path.join(self.src, "examples/demo%s.bmp" % ("2" if i % 2 else "")),
                         "127.0.0.1:%d" % bmp_port, "--source", "127.0.0.%d" % (i + 2)])
        self._wait(self._loaded, "every vantage's first data")

    def _wait(self, cond, what, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.daemon.poll() is not None:
                raise RuntimeError("daemon exited with %s" % self.daemon.returncode)
            try:
                if cond():
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("timed out waiting for " + what)

    def has_route(self, path):
        """Whether this build serves `path` (a JSON answer, not the router's 404)."""
        return fetch(self.base + path)[1].get("Content-Type", "").startswith("application/json")

    def _loaded(self):
        vs = self.get("/v1/vantages")
        by = {v["id"]: v for v in vs}
        for vid in self.edges + ["leaf1.demo.example", "big.demo.example"]:
            if not any(r["routes"] > 0 and r["rib"] == "loc-rib" for r in by[vid]["ribs"]):
                return False
            if vid in self.edges and not all(r["eor"] for r in by[vid]["ribs"]):
                return False
        if self.rpki and self.get("/v1/rpki")["vrps"]["4"] == 0:
            return False
        return by[MARKUP_ID]["last_error"] != ""

    # ---- helpers -------------------------------------------------------
    def get(self, path):
        status, _, body = fetch(self.base + path)
        if status != 200:
            raise RuntimeError("GET %s: %d %r" % (path, status, body[:200]))
        return json.loads(body)

    def cpu_seconds(self):
        """User plus system CPU the daemon used so far."""
        with open("/proc/%d/stat" % self.daemon.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
