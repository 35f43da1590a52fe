#!/usr/bin/env python3
"""A fake switch: answers JSON-RPC "executeCmds" with canned CLI texts.

It stands in for a switch's command interface in tests, benchmarks and the
demo. Every POST to --path must carry basic authentication matching the
"user:password" held in the environment variable named by --auth-env; the
answer holds one result per command, {"sourceDetails": <text>}, with the text
read from --texts (one file per command, spaces replaced by underscores).

Misbehaviour, chosen at start with options or changed while running with
POST /control (body "key=value&...", or "reset"):
  no_json=1      answer every "json" request with per-command error -3005
  status=N       answer HTTP N with no JSON
  delay=S        wait S seconds before answering
  results=N      answer with N results whatever was asked
  garbage=1      answer 200 with a body that is not JSON
  no_details=1   leave "sourceDetails" out of every result
  cli_error=1    answer every command with "% BGP inactive"
GET /stats gives {"requests": n, "formats": [...]} for tests. The control
and stats endpoints need no authentication: this tool binds to loopback.

Answers are encoded once per distinct request and behaviour and then sent
from a cache, so that a benchmark polling a generated table of a million rows
(--table-rows) measures the client, not Python's JSON encoder. With
--exit-with-parent the switch ends when the process that started it does,
even if that one crashed.

With --tls a self-signed certificate for 127.0.0.1, ::1 and localhost is
made with openssl in a temporary directory at start (removed at exit); its
PEM is copied to --cert-out so that clients can trust it. The private key
never leaves the temporary directory.
"""

import argparse
import base64
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl

HERE = os.path.dirname(os.path.abspath(__file__))
COMMANDS = ["show ip bgp", "show bgp ipv6 unicast", "show ip bgp summary",
            "show bgp ipv6 unicast summary"]


class State:
    """What the switch answers; shared by the handler threads."""

    DEFAULTS = {"no_json": 0, "status": 0, "delay": 0.0, "results": -1, "garbage": 0,
                "no_details": 0, "cli_error": 0}

    def __init__(self, texts, auth):
        self.lock = threading.Lock()
        self.texts = texts
        self.auth = auth
        self.mode = dict(self.DEFAULTS)
        self.requests = 0
        self.formats = []
        self.answers = {}  # (format, commands, behaviour) -> encoded body

    def set(self, pairs):
        with self.lock:
            for k, v in pairs:
                if k == "reset":
                    self.mode = dict(self.DEFAULTS)
                    continue
                if k not in self.DEFAULTS:
                    raise ValueError("unknown control " + k)
                self.mode[k] = type(self.DEFAULTS[k])(v)

    def snapshot(self):
        with self.lock:
            return dict(self.mode)


def synth_table(rows):
    """An aligned "show ip bgp" text of `rows` rows, two paths per prefix."""
    out = ["BGP table version is 1, local router ID is 10.0.0.1",
           "Status codes: s suppressed, d damped, h history, * valid, > best, i - internal,",
           "Origin codes: i - IGP, e - EGP, ? - incomplete", "",
           "   Network          Next Hop            Metric LocPrf Weight Path"]
    for i in range(rows):
        p = i // 2
        net = "%d.%d.%d.0/24" % (1 + (p >> 16) % 223, (p >> 8) & 255, p & 255)
        if i % 2 == 0:
            out.append("*> %-17s%-19s%7s%7s%7s %s i" % (net, "192.0.2.1", "0", "", "0",
                                                       "65010 %d" % (64512 + p % 1000)))
        else:
            out.append("*  %-17s%-19s%7s%7s%7s %s i" % ("", "192.0.2.9", "100", "", "0",
                                                       "65030 65020 %d" % (64512 + p % 1000)))
    out.append("")
    return "\n".join(out) + "\n"


def load_texts(folder):
    texts = {}
    for cmd in COMMANDS:
        with open(os.path.join(folder, cmd.replace(" ", "_") + ".txt"), encoding="utf-8") as f:
            texts[cmd] = f.read()
    return texts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-switch/1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("fake_switch: " + fmt % args + "\n")

    def reply(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        if status == 401:
            self.send_header("WWW-Authenticate", 'Basic realm="fake-switch"')
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do_GET(self):
        st = self.server.state
        if self.path == "/stats":
            with st.lock:
                self.reply(200, json.dumps({"requests": st.requests, "formats": st.formats}))
            return
        self.reply(404, "not found\n", "text/plain")

    def do_POST(self):
        st = self.server.state
        raw = self.body()
        if self.path == "/control":
            try:
                text = raw.decode().strip()
                st.set([("reset", "")] if text == "reset" else parse_qsl(text))
            except ValueError as e:
                self.reply(400, str(e) + "\n", "text/plain")
                return
            self.reply(200, json.dumps(st.snapshot()))
            return
        if self.path != self.server.path:
            self.reply(404, "not found\n", "text/plain")
            return
        want = "Basic " + base64.b64encode(st.auth.encode()).decode()
        if self.headers.get("Authorization") != want:
            self.reply(401, '{"error": "unauthorized"}')
            return
        try:
            req = json.loads(raw)
            params = req["params"][0]
            fmt, cmds = params["format"], params["cmds"]
        except (ValueError, KeyError, IndexError, TypeError):
            self.reply(400, '{"error": "bad request"}')
            return
        with st.lock:
            st.requests += 1
            st.formats.append(fmt)
        mode = st.snapshot()
        if mode["delay"] > 0:
            time.sleep(mode["delay"])
        if mode["status"]:
            self.reply(mode["status"], '{"error": "switch says no"}')
            return
        if mode["garbage"]:
            self.reply(200, b"\x00<html>this is not json</html>\xff")
            return
        key = (fmt, tuple(map(str, cmds)), tuple(sorted(mode.items())))
        with st.lock:
            cached = st.answers.get(key)
        if cached is not None:
            self.reply(200, cached.replace(b"@ID@", json.dumps(req.get("id")).encode(), 1))
            return
        results = []
        for cmd in cmds:
            if fmt == "json" and mode["no_json"]:
                results.append({"errorCode": -3005,
                                "errorDesc": "unconverted command: cannot render json"})
            elif mode["cli_error"]:
                results.append({"sourceDetails": "% BGP inactive\n"})
            elif cmd in st.texts:
                results.append({} if mode["no_details"] else {"sourceDetails": st.texts[cmd]})
            else:
                results.append({"errorCode": 1002, "errorDesc": "invalid command",
                                "sourceDetails": "% Invalid input\n"})
        if mode["results"] >= 0:
            results = (results * (mode["results"] // max(len(results), 1) + 1))[:mode["results"]]
        # The id comes first, so the placeholder cannot be inside a text.
        body = ('{"jsonrpc": "2.0", "id": @ID@, "result": ' + json.dumps(results) + "}").encode()
        with st.lock:
            st.answers = {key: body}  # one answer kept: a table's is large
        self.reply(200, body.replace(b"@ID@", json.dumps(req.get("id")).encode(), 1))


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that refuse our certificate or hang up are expected in tests.
        if self.verbose:
            super().handle_error(request, client_address)


def make_cert(folder):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=fake-switch", "-addext",
                    "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return key, cert


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--listen", default="127.0.0.1:8443", help="host:port (port 0: any)")
    ap.add_argument("--path", default="/command-api")
    ap.add_argument("--tls", action="store_true", help="serve HTTPS with a fresh certificate")
    ap.add_argument("--cert-out", help="where to copy the certificate (PEM)")
    ap.add_argument("--port-file", help="write the bound port here once listening")
    ap.add_argument("--auth-env", default="VIZO_DEMO_SWITCH_AUTH",
                    help="variable holding the expected user:password")
    ap.add_argument("--texts", default=os.path.join(HERE, "texts"))
    ap.add_argument("--table-rows", type=int, default=0,
                    help="answer 'show ip bgp' with a generated table of this many rows")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--exit-with-parent", action="store_true",
                    help="end when the starting process ends")
    for k, v in State.DEFAULTS.items():
        ap.add_argument("--" + k.replace("_", "-"), type=type(v), default=v)
    args = ap.parse_args()

    auth = os.environ.get(args.auth_env, "")
    if not auth:
        sys.exit("fake_switch: environment variable %s is empty" % args.auth_env)
    texts = load_texts(args.texts)
    if args.table_rows:
        texts["show ip bgp"] = synth_table(args.table_rows)
    state = State(texts, auth)
    state.set((k, getattr(args, k)) for k in State.DEFAULTS)

    host, _, port = args.listen.rpartition(":")
    server = Server((host.strip("[]"), int(port)), Handler)
    server.state, server.path, server.verbose = state, args.path, args.verbose
    tmp = None
    if args.tls:
        tmp = tempfile.mkdtemp(prefix="fake-switch-")
        key, cert = make_cert(tmp)
        if args.cert_out:
            shutil.copyfile(cert, args.cert_out)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        # The handshake happens in the handler thread, so a silent client
        # cannot stall the accept loop.
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.exit_with_parent:
        parent = os.getppid()

        def watch():
            while os.getppid() == parent:
                time.sleep(0.5)
            stop()

        threading.Thread(target=watch, daemon=True).start()
    bound = server.server_address[1]
    scheme = "https" if args.tls else "http"
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(bound))
        os.rename(args.port_file + ".tmp", args.port_file)
    sys.stderr.write("fake_switch: listening on %s://%s:%d%s\n" % (scheme, host, bound, args.path))
    sys.stderr.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
