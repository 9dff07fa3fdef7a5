"""The whole system for the request inspector's browser checks and its screenshot.

Starts, in a network namespace of this process's own (so that the agent's fixed address
127.0.0.1:4317 collides with nothing): the development tunnel service, a configuration folder with
`init` and `expose` run against it (which starts the agent), and a small local web application.
Visitors reach the application through the service's public ingress; a headless Chromium driven by
Selenium opens the inspector page (see browser_setup, which also enters the namespace).
"""

import ctypes
import ctypes.util
import gzip
import json
import os
import re
import signal
import struct
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import browser_setup

INSPECTOR = "http://127.0.0.1:4317/"


def tiny_png():
    """A 48x48 PNG in two colours, made here so that no image file is needed."""
    rows = b""
    for y in range(48):
        rows += b"\x00" + b"".join(b"\x24\x56\xc6" if (x // 12 + y // 12) % 2 else b"\xf2\xb1\x34" for x in range(48))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 48, 48, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def brotli(data):
    """`data` under Content-Encoding br, made with the machine's libbrotlienc (libbrotli-dev)."""
    lib = ctypes.CDLL(ctypes.util.find_library("brotlienc") or "libbrotlienc.so.1")
    size = ctypes.c_size_t(len(data) + 1024)
    out = ctypes.create_string_buffer(size.value)
    # Quality 9, a 22-bit window, generic mode.
    if not lib.BrotliEncoderCompress(9, 22, 0, ctypes.c_size_t(len(data)), data, ctypes.byref(size), out):
        raise RuntimeError("brotli: compress failed")
    return out.raw[:size.value]


def multipart(boundary, fields):
    """A multipart/form-data body of (name, value) and (name, file name, type, bytes) fields."""
    body = b""
    for f in fields:
        body += b"--" + boundary.encode() + b"\r\n"
        if len(f) == 2:
            body += f'Content-Disposition: form-data; name="{f[0]}"\r\n\r\n'.encode() + f[1].encode() + b"\r\n"
        else:
            body += (f'Content-Disposition: form-data; name="{f[0]}"; filename="{f[1]}"\r\n'
                     f'Content-Type: {f[2]}\r\n\r\n').encode() + f[3] + b"\r\n"
    return body + b"--" + boundary.encode() + b"--\r\n"


class App:
    """A local web application: a few pages, a JSON API and a webhook receiver. Keeps what it got."""

    def __init__(self):
        self.received = []
        app = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                app.received.append((self.command, self.path, dict(self.headers), body))
                path = self.path.split("?")[0]
                if path == "/":
                    self.answer(200, "text/html; charset=utf-8", b"<h1>Shop</h1><p>Work in progress.</p>")
                elif path.startswith("/webhooks/"):
                    self.answer(200, "application/json", json.dumps({"received": True, "bytes": len(body)}).encode())
                elif path == "/api/orders":
                    orders = [{"id": 1041, "status": "open", "total": 23.5}, {"id": 1042, "status": "open", "total": 8}]
                    self.answer(200, "application/json", json.dumps(orders).encode())
                elif path == "/gz":
                    # A compressed answer, as an app with compression middleware sends a browser.
                    body = gzip.compress(json.dumps({"compressed": "hello from gzip", "items": list(range(40))}).encode())
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Encoding", "gzip")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                elif path == "/br":
                    # What most servers pick for a browser or curl --compressed: brotli.
                    body = brotli(json.dumps({"compressed": "hello from brotli", "items": list(range(40))}).encode())
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Encoding", "br")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                elif path.startswith("/forms/"):
                    self.answer(200, "text/html; charset=utf-8", b"<p>Thanks!</p>")
                elif path.endswith("/slow"):
                    time.sleep(3)
                    self.answer(200, "text/plain; charset=utf-8", b"slow answer\n")
                elif path == "/logo.png":
                    self.answer(200, "image/png", tiny_png())
                else:
                    self.answer(404, "text/plain; charset=utf-8", b"not found\n")

            def answer(self, status, content_type, body):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


class System:
    """The devserver, one machine with an exposed local app, and its agent. Use as a context manager.
    `dev_args` are further options of the devserver; the machine is that of its first init line."""

    def __init__(self, binary, devserver, env=None, dev_args=()):
        self.dev_args = list(dev_args)
        self.binary = os.path.abspath(binary)
        self.browser = None
        self.dev = None
        self.tmp = tempfile.TemporaryDirectory(prefix="ravesk-inspector-")
        self.config = os.path.join(self.tmp.name, "config.json")
        self.env = dict(os.environ, RAVESK_CONFIG_PATH=self.config, **(env or {}))
        for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            self.env.pop(proxy, None)
        try:
            self.start(os.path.abspath(devserver))
        except BaseException:
            self.close()
            raise

    def start(self, devserver):
        self.dev = subprocess.Popen([devserver, "--listen", "127.0.0.1:0", "--quiet", *self.dev_args], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        init, self.dev_port, out = None, None, ""
        deadline = time.time() + 10
        while time.time() < deadline and (init is None or self.dev_port is None):
            line = self.dev.stdout.readline()
            if not line:
                break
            out += line
            if m := re.search(r"ravesk-dorl init (\S+) (\S+) (\S+) (\S+)", line):
                init = list(m.groups())
            if m := re.search(r"listening on \S+:(\d+)", line):
                self.dev_port = int(m.group(1))
        if init is None or self.dev_port is None:
            raise RuntimeError("the devserver did not start: " + out)
        self.run("init", *init)
        self.app = App()
        self.url = self.run("expose", str(self.app.port)).strip()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def run(self, *args):
        r = subprocess.run([self.binary, *args], env=self.env, cwd=self.tmp.name, capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0:
            raise RuntimeError(f"ravesk-dorl {' '.join(args)}: exit {r.returncode}: {r.stderr}")
        return r.stdout

    def visit(self, path, method="GET", body=None, headers=None):
        """One visitor request through the public URL; returns (status, body)."""
        host = self.url.split("://", 1)[1]
        req = urllib.request.Request(f"http://127.0.0.1:{self.dev_port}{path}", data=body, method=method,
                                     headers={"Host": host, **(headers or {})})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(req, timeout=30) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def open_browser(self, width=1280, height=800, url=INSPECTOR):
        self.browser = browser_setup.start_chromium(url, width, height, self.tmp.name)
        return self.browser

    def agent_log(self):
        try:
            with open(os.path.join(self.tmp.name, "agent.log")) as f:
                return f.read()
        except OSError:
            return ""

    def agent_pid(self):
        want_cmd = (self.binary + "\0agent\0").encode()
        want_env = ("RAVESK_CONFIG_PATH=" + self.config + "\0").encode()
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    if f.read() != want_cmd:
                        continue
                with open(f"/proc/{name}/environ", "rb") as f:
                    if want_env in f.read():
                        return int(name)
            except OSError:
                continue
        return None

    def close(self):
        if self.browser is not None:
            self.browser.quit()
        if (pid := self.agent_pid()) is not None:
            os.kill(pid, signal.SIGKILL)
        if self.dev is not None:
            self.dev.kill()
            self.dev.wait()
        if hasattr(self, "app"):
            self.app.close()
        self.tmp.cleanup()
