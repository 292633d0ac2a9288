"""The local terminal's REST interface stand-in: plain HTTP/1.1 with keep-alive, answering the four
option-history CSV paths, plus fault paths for the HTTP client.

    python testing/peers/rest/server.py [common options]

CSV paths (/v3/option/history/quote, .../trade_quote, .../greeks/first_order,
.../greeks/implied_volatility) answer 200 with deterministic CSV: `rows` rows (default 3) whose
values are derived from the row index. The current CSV settings (control "configure") choose:
  rows     the number of data rows
  variant  plain | aliases (created and trade_timestamp for ms_of_day and date) | iv_short |
           iv_long | iv_both | spaced (blanks around names) | crlf | blank_lines | ragged |
           no_ms_of_day | no_date | header_only
  fault    a FAULT (below) answered on the CSV paths instead
  body     a literal CSV body answered instead of the generated one

/fault?kind=KIND&... answers the fault named in its query (the same keys as a FAULT object):
  status   status=N with body=empty|two_lines|multibyte|endless|text:<text>
  length   a declared Content-Length of `bytes` with the body withheld (held until the client goes)
  sized    `bytes` bytes of "a" with their Content-Length
  chunked  `bytes` bytes of "a", chunked, without a length
  invalid_utf8  a 200 body whose bytes are not UTF-8
  delay    waits `seconds`, then answers "ms_of_day,date\\n"
  close_after  answers "ms_of_day,date\\n" keeping the connection open in its headers, then closes
  reset    reads the request and resets the connection
  close_mid_body  declares 1000 bytes, sends 100, closes
  echo     answers 200 with the raw request target as body
Every request's raw target (path and query as received) is recorded.

Control commands (JSON, one a line on stdin):
  {"op": "configure", "rows": N, "variant": V, "fault": FAULT or null, "body": text or null}
  {"op": "reset"}       default settings, records cleared
  {"op": "requests"}    the recorded raw targets, in arrival order
  {"op": "connections"} the number of connections accepted so far
"""

from __future__ import annotations

import http.server
import socket
import struct
import sys
import threading
import time
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from common import Peer, base_arguments, serve  # noqa: E402

CSV_PATHS = {
    "/v3/option/history/quote": "quote",
    "/v3/option/history/trade_quote": "trade_quote",
    "/v3/option/history/greeks/first_order": "first_order",
    "/v3/option/history/greeks/implied_volatility": "iv",
}
CONTRACT = ["symbol", "expiration", "strike", "right"]
COLUMNS = {
    "quote": ["ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size",
              "ask_exchange", "ask", "ask_condition", "date"],
    "trade_quote": ["ms_of_day", "sequence", "size", "exchange", "price", "bid_size",
                    "bid_exchange", "bid", "bid_condition", "ask_size", "ask_exchange", "ask",
                    "ask_condition", "date"],
    "first_order": ["ms_of_day", "bid", "ask", "delta", "theta", "vega", "rho", "epsilon",
                    "lambda", "implied_volatility", "iv_error", "underlying_ms_of_day",
                    "underlying_price", "date"],
    "iv": ["ms_of_day", "bid", "bid_implied_volatility", "midpoint", "implied_volatility", "ask",
           "ask_implied_volatility", "iv_error", "underlying_ms_of_day", "underlying_price", "date"],
}
SHORT_IV = {
    "bid_implied_volatility": "bid_implied_vol",
    "implied_volatility": "implied_vol",
    "ask_implied_volatility": "ask_implied_vol",
    "underlying_ms_of_day": "underlying_timestamp",
}
INT_COLUMNS = {"ms_of_day", "date", "bid_size", "bid_exchange", "bid_condition", "ask_size",
               "ask_exchange", "ask_condition", "sequence", "size", "exchange",
               "underlying_ms_of_day", "underlying_timestamp"}


def value(column: str, row: int, salt: int = 0) -> str:
    """The cell of `column` in data row `row`: integers and exact binary fractions."""
    if column == "ms_of_day":
        return str(34_200_000 + row)
    if column == "date":
        return "20240102"
    if column in INT_COLUMNS:
        return str(row % 100 + len(column) + salt)
    return repr((row % 64) * 0.25 + len(column) / 8 + salt)


def csv_body(kind: str, rows: int, variant: str) -> str:
    names = list(COLUMNS[kind])
    header = names + CONTRACT
    shown = list(header)
    extra: list[str] = []
    if variant == "aliases":
        shown = ["created" if h == "ms_of_day" else "trade_timestamp" if h == "date" else h for h in header]
    elif variant == "iv_short":
        shown = [SHORT_IV.get(h, h) for h in header]
    elif variant == "iv_both":
        extra = [SHORT_IV[h] for h in names if h in SHORT_IV]
    elif variant == "no_ms_of_day":
        shown = ["x_ms" if h == "ms_of_day" else h for h in header]
    elif variant == "no_date":
        shown = ["x_date" if h == "date" else h for h in header]
    sep = "\r\n" if variant == "crlf" else "\n"
    head = shown + extra
    if variant == "spaced":
        head = [f" {h}\t" for h in head]
    lines = [",".join(head)]
    if variant == "header_only":
        rows = 0
    for r in range(rows):
        cells = [value(h, r) for h in names] + ["SPY", "20240119", "480.0", "C"]
        cells += [value(SHORT_IV[h], r, salt=1) for h in names if h in SHORT_IV] if extra else []
        if variant == "ragged" and r % 2 == 1:
            cells = cells[: len(names) // 2] + [""]
        elif variant == "ragged":
            cells = cells + ["surplus", "cells"]
        lines.append(",".join(cells))
        if variant == "blank_lines":
            lines.append("  ")
    return sep.join(lines) + sep


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr):
        super().__init__(addr, Handler)
        self.lock = threading.Lock()
        self.targets: list[str] = []
        self.connections = 0
        self.settings: dict = {}
        self.reset()

    def reset(self) -> None:
        with self.lock:
            self.targets.clear()
            self.connections = 0
            self.settings = {"rows": 3, "variant": "plain", "fault": None, "body": None}

    def get_request(self):
        conn, addr = super().get_request()
        with self.lock:
            self.connections += 1
        return conn, addr


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: Server

    def log_message(self, fmt, *args):  # quiet
        pass

    def do_GET(self):  # noqa: N802
        # The raw target of the request line: http.server collapses a leading "//" in self.path.
        raw = self.requestline.split(" ")[1] if " " in self.requestline else self.path
        with self.server.lock:
            self.server.targets.append(raw)
            settings = dict(self.server.settings)
        url = urlsplit(self.path)
        if url.path == "/fault":
            q = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
            return self.fault(q)
        kind = CSV_PATHS.get(url.path)
        if kind is None:
            return self.send_body(404, b"no such path\n")
        if settings["fault"]:
            return self.fault(dict(settings["fault"]))
        body = settings["body"]
        if body is None:
            body = csv_body(kind, int(settings["rows"]), settings["variant"])
        return self.send_body(200, body.encode())

    def send_body(self, status: int, body: bytes, close: bool = False) -> None:
        self.send_response(status)
        self.send_header("Content-Type", "text/csv")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if close:
            self.close_connection = True

    def chunked(self, status: int, chunks) -> None:
        self.send_response(status)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for c in chunks:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(c), c))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def fault(self, q: dict) -> None:
        kind = q.get("kind", "")
        block = b"a" * 65536
        if kind == "status":
            status = int(q.get("status", "500"))
            body = q.get("body", "empty")
            if body == "endless":
                def forever():
                    while True:
                        yield block
                return self.chunked(status, forever())
            text = {"empty": "", "two_lines": "first line\r\nsecond line\n",
                    "multibyte": "\u00e9" * 5000}.get(body)
            if text is None:
                text = body.removeprefix("text:")
            return self.send_body(status, text.encode())
        if kind == "length":
            self.send_response(200)
            self.send_header("Content-Length", q["bytes"])
            self.end_headers()
            self.wfile.flush()
            try:
                while self.connection.recv(1):  # hold until the client goes
                    pass
            except OSError:
                pass
            self.close_connection = True
            return None
        if kind in ("sized", "chunked"):
            n = int(q["bytes"])

            def pieces():
                left = n
                while left > 0:
                    yield block[: min(left, len(block))]
                    left -= min(left, len(block))
            if kind == "chunked":
                return self.chunked(200, pieces())
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            try:
                for p in pieces():
                    self.wfile.write(p)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
            return None
        if kind == "invalid_utf8":
            return self.send_body(200, b"ms_of_day,date\n1,2\xff\xfe\n")
        if kind == "delay":
            time.sleep(float(q.get("seconds", "1")))
            return self.send_body(200, b"ms_of_day,date\n")
        if kind == "close_after":
            self.send_body(200, b"ms_of_day,date\n")
            self.close_connection = True
            return None
        if kind == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
            return None
        if kind == "close_mid_body":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"a" * 100)
            self.wfile.flush()
            self.close_connection = True
            return None
        if kind == "echo":
            return self.send_body(200, self.path.encode())
        return self.send_body(400, f"unknown fault {kind!r}".encode())


def main() -> int:
    parser = base_arguments("local REST interface stand-in")
    args = parser.parse_args()
    peer = Peer("rest", args)
    server = Server((args.host, args.port))
    threading.Thread(target=server.serve_forever, name="http", daemon=True).start()

    def configure(cmd: dict):
        with server.lock:
            for key in ("rows", "variant", "fault", "body"):
                if key in cmd:
                    server.settings[key] = cmd[key]
            return dict(server.settings)

    def reset(_cmd):
        server.reset()
        return True

    def requests(_cmd):
        with server.lock:
            return list(server.targets)

    def connections(_cmd):
        with server.lock:
            return server.connections

    def on_stop():
        server.shutdown()
        server.server_close()

    return serve(peer, {"port": server.server_address[1]}, on_stop,
                 {"configure": configure, "reset": reset, "requests": requests,
                  "connections": connections})


if __name__ == "__main__":
    sys.exit(main())
