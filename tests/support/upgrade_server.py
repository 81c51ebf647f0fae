#!/usr/bin/python3
"""An upgrade server for tests: serves the files of a directory to GET and
POST alike (a POST is answered with the file its path names, so a test writes
the JSON replies as files), journals every request, and misbehaves on request.

A path "/m/MODES/REST" serves REST with the comma-separated MODES:
  status=N     answer N (with REST's content when it exists)
  redirect     302 to "/REST"
  short        announce the whole length, send half of it, close
  longcl=N     announce N bytes more than there are, send them all, close
  silence      send the headers, then nothing until the client goes
  drip=MS[:N]  send the body N (64) bytes at a time, one piece every MS ms
  chunked      chunked transfer coding, 100-byte chunks
  fill=N       first write N bytes into FILL_DIR/filler (eats the client's space)
The path "/" serves "index.html".

When listening, the file READY receives {"http": PORT[, "https": PORT]}.
Every request is a line of JOURNAL: {"method", "path", "body"} (body as
latin-1 text). The server ends on SIGTERM, when its parent goes, or after
LIFETIME seconds.
"""
import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
JOURNAL_LOCK = threading.Lock()
STOP = threading.Event()


def journal(method, path, body):
    line = json.dumps({"method": method, "path": path, "body": body.decode("latin-1")})
    with JOURNAL_LOCK:
        with open(ARGS.journal, "a", encoding="utf-8") as f:
            f.write(line + "\n")


def split_modes(path):
    if path.startswith("/m/"):
        head, _, rest = path[3:].partition("/")
        modes = {}
        for m in head.split(","):
            key, _, value = m.partition("=")
            modes[key] = value
        return modes, "/" + rest
    return {}, path


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def do_GET(self):
        self.serve(b"")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.serve(self.rfile.read(n) if n > 0 else b"")

    def serve(self, body):
        journal(self.command, self.path, body)
        modes, rest = split_modes(self.path)
        name = "index.html" if rest == "/" else rest.lstrip("/")
        local = os.path.realpath(os.path.join(ARGS.root, name))
        root = os.path.realpath(ARGS.root)
        exists = local.startswith(root + os.sep) and os.path.isfile(local)
        data = b""
        if exists:
            with open(local, "rb") as f:
                data = f.read() if os.path.getsize(local) < (64 << 20) else b""
        if "fill" in modes and ARGS.fill_dir:
            try:
                with open(os.path.join(ARGS.fill_dir, "filler"), "wb") as f:
                    f.write(b"\0" * int(modes["fill"]))
            except OSError:
                pass
        if "redirect" in modes:
            self.reply(302, b"moved\n", {"Location": rest})
            return
        if "status" in modes:
            self.reply(int(modes["status"]), data if exists else b"error page\n")
            return
        if not exists:
            self.reply(404, b"not found\n")
            return
        if "short" in modes:
            self.head(200, len(data), close=True)
            self.wfile.write(data[: len(data) // 2])
            self.close_connection = True
        elif "longcl" in modes:
            self.head(200, len(data) + int(modes["longcl"]), close=True)
            self.wfile.write(data)
            self.close_connection = True
        elif "silence" in modes:
            self.head(200, len(data), close=True)
            self.wfile.flush()
            self.wait_for_client_end()
            self.close_connection = True
        elif "drip" in modes:
            ms, _, piece = modes["drip"].partition(":")
            piece = int(piece or 64)
            self.head(200, len(data))
            for i in range(0, len(data), piece):
                if STOP.wait(int(ms) / 1000.0):
                    break
                self.wfile.write(data[i : i + piece])
                self.wfile.flush()
        elif "chunked" in modes:
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 100):
                piece = data[i : i + 100]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif data or os.path.getsize(local) == 0:
            self.reply(200, data)
        else:
            # A big file goes out by sendfile.
            size = os.path.getsize(local)
            self.head(200, size)
            self.wfile.flush()
            with open(local, "rb") as f:
                self.connection.sendfile(f)

    def head(self, code, length, extra=None, close=False):
        self.send_response(code)
        self.send_header("Content-Length", str(length))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        if close:
            self.send_header("Connection", "close")
        self.end_headers()

    def reply(self, code, data, extra=None):
        self.head(code, len(data), extra)
        self.wfile.write(data)

    def wait_for_client_end(self):
        self.connection.settimeout(0.2)
        while not STOP.is_set():
            try:
                if self.connection.recv(1) == b"":
                    return
            except socket.timeout:
                continue
            except OSError:
                return


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that hang up early are part of the tests.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            super().handle_error(request, client_address)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--journal", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--fill-dir")
    p.add_argument("--lifetime", type=float, default=120.0)
    ARGS = p.parse_args()

    parent = os.getppid()
    servers = {"http": Server(("127.0.0.1", 0), Handler)}
    if ARGS.tls_cert:
        tls = Server(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.tls_cert, ARGS.tls_key)
        tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
        servers["https"] = tls
    for s in servers.values():
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    ports = {k: s.server_address[1] for k, s in servers.items()}
    with open(ARGS.ready + ".tmp", "w", encoding="utf-8") as f:
        json.dump(ports, f)
    os.rename(ARGS.ready + ".tmp", ARGS.ready)

    signal.signal(signal.SIGTERM, lambda *_: STOP.set())
    deadline = time.monotonic() + ARGS.lifetime
    while not STOP.wait(0.2):
        if os.getppid() != parent or time.monotonic() > deadline:
            break
    STOP.set()
    for s in servers.values():
        s.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
