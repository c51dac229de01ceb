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

POST /v1/sessions/ensure and /v1/sessions/message check the bearer token as a
real gateway would (see check_token) and answer 401 when it fails. Each POST
is appended to <dir>/gateway.posts as one JSON line: path, headers in their
order, body, and whether the token held. Files steer the answers:
  gateway.ensure_status   status of the session request (default 200)
  gateway.message_status  status of the message request (default 200)
  gateway.location        a Location header sent with both statuses
  gateway.reply           the message answer's body (default: the turn echoed)
  gateway.reply_mode      "length" (default), "chunked" (pieces of
                          gateway.chunk_bytes, default 4096), "cut" (a longer
                          Content-Length, then the connection closes),
                          "head_then_silence", "no_head"
  gateway.message_delay_ms  wait this long before the message answer
"""

import argparse
import base64
import fcntl
import hashlib
import hmac
import json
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


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def check_token(header, body, secret, now=None):
    """A token a real gateway accepts: "Bearer v1.<claims>.<mac>", the MAC an
    HMAC-SHA-256 keyed with the secret's text over "v1.<claims>", the claims'
    ids equal to the body's, "exp" = "iat" + 600 and now inside that window."""
    if not header.startswith("Bearer "):
        return False
    parts = header[len("Bearer "):].split(".")
    if len(parts) != 3 or parts[0] != "v1" or "=" in parts[1] or "=" in parts[2]:
        return False
    want = hmac.new(secret.encode("ascii"), ("v1." + parts[1]).encode("ascii"), hashlib.sha256).digest()
    try:
        if not hmac.compare_digest(b64url_decode(parts[2]), want):
            return False
        claims = json.loads(b64url_decode(parts[1]))
    except ValueError:
        return False
    if list(claims) != ["owner_id", "session_id", "entry_id", "profile", "iat", "exp"]:
        return False
    if any(claims[k] != body.get(k) for k in ("owner_id", "session_id", "entry_id", "profile")):
        return False
    now = time.time() if now is None else now
    return claims["exp"] == claims["iat"] + 600 and claims["iat"] - 5 <= now < claims["exp"]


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

        def do_POST(self):
            self.note()
            length = int(self.headers.get("Content-Length", "0") or "0")
            raw = self.rfile.read(length)
            try:
                body = json.loads(raw)
            except ValueError:
                body = {}
            token_ok = isinstance(body, dict) and check_token(self.headers.get("Authorization", ""), body, secret)
            record = {"path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                      "body": raw.decode("utf-8", "replace"), "token_ok": token_ok}
            with log_lock, open(os.path.join(folder, "gateway.posts"), "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
            if self.path not in ("/v1/sessions/ensure", "/v1/sessions/message"):
                self.answer(404, b"not found")
                return
            if not token_ok:
                self.answer(401, b"bad token")
                return
            if self.path == "/v1/sessions/ensure":
                self.answer(int(setting("ensure_status", "200")), b'{"ok":true}')
                return
            delay = int(setting("message_delay_ms", "0") or "0")
            if delay:
                time.sleep(delay / 1000)
            status = int(setting("message_status", "200"))
            try:
                with open(os.path.join(folder, "gateway.reply"), "rb") as f:
                    reply = f.read()
            except OSError:
                reply = json.dumps({"turn": body.get("turn"), "content": "echo: " + str(body.get("content")),
                                    "steps": [{"content_bytes": len(str(body.get("content")).encode("utf-8"))}]})
                reply = reply.encode("utf-8")
            mode = setting("reply_mode", "length")
            if mode == "no_head":
                time.sleep(3600)
                return
            self.send_response(status)
            if setting("location"):
                self.send_header("Location", setting("location"))
            if mode == "chunked":
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                piece = int(setting("chunk_bytes", "4096"))
                for i in range(0, len(reply), piece):
                    chunk = reply[i:i + piece]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.write(b"0\r\n\r\n")
                return
            if mode == "head_then_silence":
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.flush()
                time.sleep(3600)
                return
            if mode == "cut":
                self.send_header("Content-Length", str(len(reply) + 100))
                self.end_headers()
                self.wfile.write(reply)
                self.wfile.flush()
                self.close_connection = True
                return
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def answer(self, status, body):
            self.send_response(status)
            if setting("location") and self.command == "POST":
                self.send_header("Location", setting("location"))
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
