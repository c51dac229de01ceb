#!/usr/bin/env python3
"""A loopback file server for tests: HTTPS (or plain HTTP with --plain).

Serves GET requests for the files under --root, plus redirects given as
--redirect PATH=LOCATION (answered with 302). Paths listed with --chunked are
sent with chunked transfer coding and no Content-Length. Binds 127.0.0.1 on a
free port and writes that port to --port-file once it listens. Standard
library only.
"""

import argparse
import http.server
import os
import ssl
import sys

from tls_handshake import HandshakeInHandler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--redirect", action="append", default=[])
    parser.add_argument("--chunked", action="append", default=[])
    args = parser.parse_args()

    root = os.path.realpath(args.root)
    redirects = dict(item.split("=", 1) for item in args.redirect)
    chunked = set(args.chunked)

    class Handler(HandshakeInHandler, http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def send_plain(self, code, text):
            body = text.encode()
            self.send_response(code)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path in redirects:
                self.send_response(302)
                self.send_header("Location", redirects[path])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            target = os.path.realpath(os.path.join(root, path.lstrip("/")))
            if not target.startswith(root + os.sep) or not os.path.isfile(target):
                self.send_plain(404, "not found")
                return
            with open(target, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if path in chunked:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                piece = 7000
                for start in range(0, len(data), piece):
                    part = data[start:start + piece]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)

    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
