"""A TLS echo server: the smallest peer, used to test the peer plumbing itself (the fixtures of
pytest and GoogleTest, the announcement, the control loop and the lifetime).

    python testing/peers/common/echo.py [--plain] [common options]

Control commands: {"op": "connections"} answers the number of connections accepted so far.
"""

from __future__ import annotations

import socket
import socketserver
import ssl
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from common import Peer, base_arguments, serve  # noqa: E402


def main() -> int:
    parser = base_arguments("TLS echo peer")
    parser.add_argument("--plain", action="store_true", help="plain TCP instead of TLS")
    args = parser.parse_args()
    peer = Peer("echo", args)

    context = None
    if not args.plain:
        tls = peer.tls()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls.cert_path, tls.key_path)

    accepted = 0
    lock = threading.Lock()

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            nonlocal accepted
            with lock:
                accepted += 1
            conn: socket.socket = self.request
            if context is not None:
                try:
                    conn = context.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    peer.log.info("handshake failed: %s", e)
                    return
            with conn:
                while data := conn.recv(65536):
                    conn.sendall(data)

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server((args.host, args.port), Handler)
    threading.Thread(target=server.serve_forever, name="accept", daemon=True).start()
    info = {"port": server.server_address[1], "tls": context is not None}
    if context is not None:
        info["ca"] = str(peer.tls().ca_path)

    def connections(_cmd):
        with lock:
            return accepted

    def on_stop():
        server.shutdown()
        server.server_close()

    return serve(peer, info, on_stop, {"connections": connections})


if __name__ == "__main__":
    sys.exit(main())
