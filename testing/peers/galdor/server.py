"""The Galdor login stand-in: an HTTPS server answering POST /identity/terminal/auth_user.

    python testing/peers/galdor/server.py [--plain] [--tls-1-1] [--big-chain] [--access-key UUID]
                                          [--sessions-file PATH] [common options]

Every login is recorded (method, path, headers in arrival order, the exact body bytes). By default
a login succeeds with a fresh session id (a version-4 UUID) and a user record with all four tiers
at 2. A login whose "kestrium-key" header differs from --access-key (when given) gets 401. With
--sessions-file the ids issued so far are written there as JSON ({"current": id, "issued": [...]})
after every login, so the historical stand-in can tell a stale session from the current one.
With --tls-1-1 the server speaks TLS 1.1 and nothing else; with --big-chain it sends its certificate
with 13 filler certificates of 15 KB each, a chain larger than a client takes.

Control commands (JSON, one a line on stdin):
  {"op": "script", "replies": [REPLY, ...]}  queue replies for the next logins, in order
  {"op": "requests"}                          the recorded logins
  {"op": "sessions"}                          {"current": id or null, "issued": [...]}
  {"op": "close_listener"}                    stop accepting: the port now refuses connections
  {"op": "handshakes"}                        TLS handshakes begun so far, failed ones included

A REPLY is an object:
  {"status": 200, "json": {...}}              that status with that JSON body
  {"status": 500, "body": "oops"}             that status with that text body
  {"status": 200, "body_hex": "ff00"}         raw body bytes
  {"status": 200, "session_id": "..."}        a success whose id is the given text
  {"status": 500, "cut": true, "body": "pa"}  announces more bytes than it sends, then closes
  {"status": 401, "stall": true, "burst": N}  sends the headers, then N body bytes (default 0) of
                                              a longer announced body, then holds the connection;
                                              the login's record gets "burst_sent": whether the
                                              client took all N bytes ("requests" waits for it)
  {"status": 307, "location": "/elsewhere"}   a redirect
  {"hang": true}                              reads the request and never answers
  {"status": 200, "huge": N}                  announces a body of N bytes and writes it (a JSON
                                              text padded with blanks) until it is all sent or the
                                              client closes; the login's record gets "huge_sent":
                                              the bytes written ("requests" waits for it)
  {"status": 500, "echo": true, "pad": N}     an error page quoting the request back: its headers
                                              and body ("echo": "body": the body alone), then N
                                              bytes of padding; "escape": "html", "url" or
                                              "base64" escapes the quote as a proxy's page would
  {"ok": true}                                the default success
"""

from __future__ import annotations

import base64
import datetime
import html
import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse
import uuid
import warnings
from collections import deque
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from common import Peer, base_arguments, serve  # noqa: E402
from common.tls import write_big_chain  # noqa: E402

AUTH_PATH = "/identity/terminal/auth_user"


def main() -> int:
    parser = base_arguments("Galdor login stand-in")
    parser.add_argument("--plain", action="store_true", help="plain HTTP instead of HTTPS")
    parser.add_argument("--tls-1-1", action="store_true", help="offer TLS 1.1 only")
    parser.add_argument("--big-chain", action="store_true", help="send a chain of about 195 KB")
    parser.add_argument("--access-key", help="the only access key accepted (default: any)")
    parser.add_argument("--sessions-file", type=Path, help="where issued session ids are written")
    args = parser.parse_args()
    peer = Peer("galdor", args)

    lock = threading.Lock()
    burst_done = threading.Condition(lock)
    replies: deque[dict] = deque()
    requests: list[dict] = []
    issued: list[str] = []
    current: list[str | None] = [None]
    hanging: list = []
    handshakes = [0]

    def publish_sessions() -> None:
        if args.sessions_file is None:
            return
        tmp = args.sessions_file.with_name(args.sessions_file.name + ".tmp")
        tmp.write_text(json.dumps({"current": current[0], "issued": issued}))
        os.replace(tmp, args.sessions_file)

    def success(session_id: str | None = None) -> bytes:
        sid = session_id if session_id is not None else str(uuid.uuid4())
        with lock:
            issued.append(sid)
            current[0] = sid
            publish_sessions()
        return json.dumps(
            {
                "sessionId": sid,
                "sessionCreated": datetime.datetime.now(datetime.timezone.utc).isoformat(),
                "user": {
                    "email": "user@example.com",
                    "stockSubscription": 2,
                    "optionsSubscription": 2,
                    "indicesSubscription": 2,
                    "interestRateSubscription": 2,
                },
            }
        ).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):  # keep stderr quiet; requests are recorded instead
            peer.log.debug(fmt, *a)

        def _send(self, status: int, body: bytes, extra: dict | None = None, length: int | None = None):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body) if length is None else length))
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

        def _stall(self, status: int, burst: int, record: dict):
            with lock:
                record["burst_sent"] = None
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(burst + 1024))
            self.end_headers()
            try:
                self.wfile.write(b"x" * burst)
                sent = True
            except OSError:  # the client closed instead of reading
                sent = False
            with burst_done:
                record["burst_sent"] = sent
                burst_done.notify_all()
            self.close_connection = True
            if sent:
                hanging.append(self.connection)
                peer.stop_event.wait()

        def _huge(self, status: int, size: int, record: dict):
            with lock:
                record["huge_sent"] = None
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            head = b'{"sessionId": "' + str(uuid.uuid4()).encode() + b'"'
            sent = 0
            block = b" " * 65536
            try:
                self.wfile.write(head)
                sent = len(head)
                while sent < size - 1:
                    piece = block[: size - 1 - sent]
                    self.wfile.write(piece)
                    sent += len(piece)
                self.wfile.write(b"}")
                sent += 1
            except OSError:  # the client closed instead of reading on
                pass
            with burst_done:
                record["huge_sent"] = sent
                burst_done.notify_all()
            self.close_connection = True

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            record = {
                "method": "POST",
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_hex": body.hex(),
            }
            with lock:
                requests.append(record)
                reply = replies.popleft() if replies else {"ok": True}
            if reply.get("hang"):
                hanging.append(self.connection)
                peer.stop_event.wait()
                self.close_connection = True
                return
            if self.path != AUTH_PATH:
                self._send(404, b"not found")
                return
            key = self.headers.get("kestrium-key")
            if args.access_key is not None and key != args.access_key:
                self._send(401, b"bad access key")
                return
            status = int(reply.get("status", 200))
            if "json" in reply:
                data = json.dumps(reply["json"]).encode()
            elif "body_hex" in reply:
                data = bytes.fromhex(reply["body_hex"])
            elif "body" in reply:
                data = reply["body"].encode()
            elif "location" in reply:
                data = b""
            else:
                data = success(reply.get("session_id"))
            if reply.get("stall"):
                self._stall(status, int(reply.get("burst", 0)), record)
                return
            if "huge" in reply:
                self._huge(status, int(reply["huge"]), record)
                return
            if reply.get("echo"):
                quoted = body
                if reply["echo"] != "body":
                    quoted = "".join(f"{k}: {v}\n" for k, v in self.headers.items()).encode() + body
                escape = reply.get("escape")
                if escape == "html":
                    quoted = html.escape(quoted.decode()).encode()
                elif escape == "url":
                    quoted = urllib.parse.quote(quoted.decode(), safe="/").encode()
                elif escape == "base64":
                    quoted = base64.b64encode(quoted)
                data = b"<html>your request:\n" + quoted + b"\n" + b"." * int(reply.get("pad", 0))
            if reply.get("cut"):
                self._send(status, data, length=len(data) + 100)
                self.close_connection = True
                return
            extra = {"Location": reply["location"]} if "location" in reply else None
            self._send(status, data, extra)

    context = None
    if not args.plain:
        tls = peer.tls()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        chain = tls.cert_path
        if args.big_chain:
            chain = write_big_chain(tls, peer.workdir / "big-chain.pem")
        context.load_cert_chain(chain, tls.key_path)
        if args.tls_1_1:
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
            with warnings.catch_warnings():  # TLS 1.1 is deprecated: the point of the switch
                warnings.simplefilter("ignore", DeprecationWarning)
                context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_1

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True

        def get_request(self):
            # The handshake runs here, as a TLS listener would run it, but is counted first.
            sock, address = self.socket.accept()
            if context is None:
                return sock, address
            with lock:
                handshakes[0] += 1
            try:
                return context.wrap_socket(sock, server_side=True), address
            except OSError:
                sock.close()
                raise

    server = Server((args.host, args.port), Handler)
    threading.Thread(target=server.serve_forever, name="accept", daemon=True).start()

    info = {"port": server.server_address[1], "tls": not args.plain, "path": AUTH_PATH}
    if not args.plain:
        info["ca"] = str(peer.tls().ca_path)

    def script(cmd):
        with lock:
            replies.extend(cmd.get("replies", []))
            return len(replies)

    def recorded(_cmd):
        with burst_done:
            burst_done.wait_for(
                lambda: all(r.get("burst_sent", False) is not None and r.get("huge_sent", 0) is not None
                            for r in requests),
                timeout=30,
            )
            return list(requests)

    def sessions(_cmd):
        with lock:
            return {"current": current[0], "issued": list(issued)}

    def handshakes_begun(_cmd):
        with lock:
            return handshakes[0]

    def close_listener(_cmd):
        server.shutdown()
        server.server_close()
        return True

    def on_stop():
        try:
            server.shutdown()
            server.server_close()
        except OSError:
            pass

    return serve(
        peer,
        info,
        on_stop,
        {
            "script": script,
            "requests": recorded,
            "sessions": sessions,
            "close_listener": close_listener,
            "handshakes": handshakes_begun,
        },
    )


if __name__ == "__main__":
    sys.exit(main())
