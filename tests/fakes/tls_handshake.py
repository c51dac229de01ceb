"""The TLS handshake of a test HTTPS server, made on the connection's own thread.

A server whose listening socket is wrapped with do_handshake_on_connect=True
makes each handshake inside its accept loop, so one peer that opens a
connection and never finishes it (a browser's speculative pre-connect) holds
up every later request. Servers wrap with do_handshake_on_connect=False and
give their request handler this mixin first.
"""

import ssl


class HandshakeInHandler:
    handshake_seconds = 30

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(self.handshake_seconds)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()
