#!/usr/bin/env python3
"""A loopback stand-in for the sandbox gateway. Standard library only.

Started by the fake docker's "run" with --port (the published host port) and
--dir (the scenario folder); the HMAC secret comes in FAKE_GATEWAY_HMAC_SECRET.
It holds an exclusive lock on <dir>/gateway.lock while it lives, and once it
listens on 127.0.0.1 writes <dir>/gateway.listening ("<port> <secret>").

Files in the folder steer GET /readyz:
  gateway.readyz_status   the status once ready (default 200)
  gateway.ready_after_ms  answer 503 until this long after the start
  gateway.mode            "silent": read the request, never answer;
                          "slow_body": a 200 head, then a body that never ends
Every request is appended to <dir>/gateway.requests as "<method> <path>".
"""

import argparse
import fcntl
import http.server
import os
import socketserver
import sys
import threading
import time


def read_text(path, default=""):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return default


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    folder = args.dir
    secret = os.environ.get("FAKE_GATEWAY_HMAC_SECRET", "")
    started = time.monotonic()

    lock = open(os.path.join(folder, "gateway.lock"), "a+")
    fcntl.flock(lock, fcntl.LOCK_EX)
    log_lock = threading.Lock()

    def setting(name, default=""):
        return read_text(os.path.join(folder, "gateway." + name), default)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def note(self):
            with log_lock, open(os.path.join(folder, "gateway.requests"), "a", encoding="utf-8") as f:
                f.write("%s %s\n" % (self.command, self.path))

        def do_GET(self):
            self.note()
            if self.path != "/readyz":
                self.answer(404, b"not found")
                return
            mode = setting("mode", "normal")
            if mode == "silent":
                time.sleep(3600)
                return
            if mode == "slow_body":
                self.send_response(200)
                self.send_header("Content-Length", str(1 << 30))
                self.end_headers()
                self.wfile.flush()
                while True:
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.2)
            after = int(setting("ready_after_ms", "0") or "0")
            if (time.monotonic() - started) * 1000 < after:
                self.answer(503, b"starting")
                return
            self.answer(int(setting("readyz_status", "200") or "200"), b"ok")

        def answer(self, status, body):
            self.send_response(status)
            if status != 204:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if status != 204:
                self.wfile.write(body)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

        def handle_error(self, request, client_address):
            # A client that ends the exchange at the head resets the
            # connection; that is expected, not a fault of the gateway.
            pass

    server = None
    for _ in range(200):
        try:
            server = Server(("127.0.0.1", args.port), Handler)
            break
        except OSError:
            time.sleep(0.025)
    if server is None:
        sys.exit(1)
    tmp = os.path.join(folder, "gateway.listening.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("%d %s" % (args.port, secret))
    os.replace(tmp, os.path.join(folder, "gateway.listening"))
    server.serve_forever()


if __name__ == "__main__":
    main()
