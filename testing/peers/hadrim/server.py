"""The stand-in historical server: a real gRPC server (grpcio) for every method of
BetaEndpoints.BetaKestrium, with synthetic deterministic data and scripted faults.

    python testing/peers/hadrim/server.py [--tls] [--script FILE.json] [common options]

Requests and responses are handled as raw bytes, so tests see the exact request bytes and can
have any ResponseData bytes sent, malformed ones included. Clients connect through a small TCP
relay in front of the gRPC server ("port"), which lets a call drop its connection mid-stream.
The gRPC server's own port is announced too ("grpc_port"): the same service without the relay,
so without drop faults (a call's "drop_after" drops nothing there; its record says "dropped":
false) and unseen by "connections" and "open_connections". The relay copies every byte through
Python threads; benchmarks connect to "grpc_port" so as not to measure it.

The script (JSON; given with --script or replaced with the control command "script"):

    {"session": "id",            # when set, a request with another session id gets UNAUTHENTICATED
     "default": {plan},          # the plan of every call not matched below
     "methods": {"GetX": [{plan}, ...]},  # per method, one plan per call, in order
     "calls": [{plan}, ...]}     # for any method, one plan per call, in order (after "methods")

A plan (every key optional; a matched plan is laid over "default"):

    rows, shape, chunk_rows, chunk_bytes, drop_column, drift, drift_header, nulls
                     the table (see tables.py)
    market           a seed: the answer follows the request (its contract, dates, times and
                     interval) with prices that look like a market (tables.market_chunks); for
                     the tick, bar and Greeks tables the rows, drop_column, drift and every-Nth-row
                     keys are then ignored, and a request with no rows (a weekend or holiday, a
                     day after today, a range after the expiration, an unknown symbol) ends
                     NOT_FOUND "no data" as the service's does. `--market SEED` lays it under
                     every plan (`--today YYYYMMDD` fixes today).
    compression      "zstd" (default) | "none" (algo 0) | "absent" (no description)
    algo             an explicit algo number for the description (e.g. 7, unknown to clients)
    original_size    "correct" (default) | "understated" | "unknown" (0) | an integer
    corrupt          "payload" (the compressed bytes of chunk `corrupt_chunk` are damaged) |
                     "message" (that chunk's whole gRPC message is not a ResponseData)
    messages_hex     send exactly these messages (hex of each body) instead of a table
    repeat           send the whole list of messages this many times (default 1), so that a
                     large response is served from a few pre-built messages
    status           {"code": "UNAVAILABLE", "details": "...", "after": N}: end with this status
                     after N messages (0: before the first one, as trailers only; without
                     "after": once every message is sent); "echo": "request" | "session" |
                     "session_percent" puts the request message (its bytes as Latin-1 text), the
                     request's session id, or that id with every character %-escaped, in the
                     details, as a server that quotes what it was sent
    delay_ms_before  wait before the first message; delay_ms_between: between messages
    drop_after       drop the connection (TCP reset) after N messages

Control commands (see testing/peers/README.md): "script" {script}, "set_session" {session},
"calls" {clear?, decode?} -> the call records (with decode, each also holds "params": its
parameter message decoded, field names as in the schema, fields not on the wire left out), "reset", "connections" -> client connections accepted so far,
"open_connections" -> client connections not yet closed by the client. A call record holds the method, the request bytes
(hex), the session id, the request metadata, the seconds left of the client's deadline (None when
it sent no grpc-timeout), the plan, the messages sent, the status, and whether the call completed,
was dropped or was cancelled by the client.
"""

from __future__ import annotations

import collections
import itertools
import json
import socket
import struct
import sys
import threading
import time
from concurrent import futures
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import grpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402
import zstandard  # noqa: E402

from common import Peer, base_arguments, serve  # noqa: E402
from common.market import add_market_argument  # noqa: E402
from hadrim import schema, tables  # noqa: E402

PREFIX = f"/{schema.SERVICE}/"
NO_DATA = "no data"  # the service's text for a request with nothing in it


class Relay:
    """Forwards each client connection to the gRPC server, and can reset one on demand."""

    def __init__(self, host: str, port: int, target_port: int):
        self._target = target_port
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._sock = socket.create_server((host, port), family=family)
        self.port = self._sock.getsockname()[1]
        self._pairs: dict[int, tuple[socket.socket, socket.socket]] = {}
        self._lock = threading.Lock()
        self._closed = False
        self.accepted = 0
        self.open = 0  # client connections whose client side has not ended yet
        threading.Thread(target=self._accept, name="relay-accept", daemon=True).start()

    def _accept(self) -> None:
        while not self._closed:
            try:
                client, _ = self._sock.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self._target))
            except OSError:
                client.close()
                continue
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._pairs[upstream.getsockname()[1]] = (client, upstream)
                self.accepted += 1
                self.open += 1
            threading.Thread(target=self._pump_client, args=(client, upstream), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client), daemon=True).start()

    def _pump_client(self, client: socket.socket, upstream: socket.socket) -> None:
        self._pump(client, upstream)
        with self._lock:
            self.open -= 1

    @staticmethod
    def _pump(src: socket.socket, dst: socket.socket) -> None:
        try:
            while data := src.recv(65536):
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def drop(self, grpc_peer: str) -> bool:
        """Resets the client connection behind a call (context.peer() names our upstream end)."""
        try:
            port = int(grpc_peer.rsplit(":", 1)[1])
        except (IndexError, ValueError):
            return False
        with self._lock:
            pair = self._pairs.pop(port, None)
        if pair is None:
            return False
        client, upstream = pair
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        for s in (client, upstream):
            try:
                s.shutdown(socket.SHUT_RD)
            except OSError:
                pass
            s.close()  # with linger 0 the client sees a reset, not an orderly end
        return True

    def close(self) -> None:
        self._closed = True
        self._sock.close()
        with self._lock:
            pairs, self._pairs = list(self._pairs.values()), {}
        for pair in pairs:
            for s in pair:
                s.close()


class Script:
    def __init__(self, data: dict | None = None, base: dict | None = None):
        self._lock = threading.Lock()
        self.base = dict(base or {})  # laid under every plan, whatever the script says
        self.replace(data or {})

    def replace(self, data: dict) -> None:
        with self._lock:
            self.session = data.get("session")
            self.default = dict(data.get("default", {}))
            self.methods = {k: collections.deque(v) for k, v in data.get("methods", {}).items()}
            self.calls = collections.deque(data.get("calls", []))

    def set_session(self, session: str | None) -> None:
        with self._lock:
            self.session = session

    def next_plan(self, method: str) -> tuple[dict, str | None]:
        with self._lock:
            queue = self.methods.get(method)
            if queue:
                specific = queue.popleft()
            elif self.calls:
                specific = self.calls.popleft()
            else:
                specific = {}
            return {**self.base, **self.default, **specific}, self.session


def response_messages(method: str, plan: dict, params: dict | None = None):
    """The messages of one call, in order: a market answer is made as it is sent."""
    messages = built_messages(method, plan, params)
    repeat = max(0, int(plan.get("repeat", 1)))
    return messages if repeat == 1 else list(messages) * repeat


# Market-mode answers last built, by request: a demo asks for the same day more than once.
_built: collections.OrderedDict[str, list[bytes]] = collections.OrderedDict()
_built_lock = threading.Lock()


def built_messages(method: str, plan: dict, params: dict | None = None):
    """The response messages of one call: a list, or for a market plan (where `params`, the
    request's parameters decoded, matter) an iterator that makes each message when it is asked
    for and keeps the whole answer for the next identical request once it was made. A market
    request without rows raises tables.NoRows when its first message is asked for."""
    if "messages_hex" in plan:
        return [bytes.fromhex(h) for h in plan["messages_hex"]]
    if plan.get("market") is None:
        return list(_build_messages(method, plan, None))
    key = json.dumps([method, plan, params], sort_keys=True)
    with _built_lock:
        if key in _built:
            _built.move_to_end(key)
            return _built[key]
    return _keeping(key, _build_messages(method, plan, params))


def _keeping(key: str, messages):
    out = []
    for body in messages:
        out.append(body)
        yield body
    with _built_lock:
        _built[key] = out
        while len(_built) > 8:
            _built.popitem(last=False)


def _build_messages(method: str, plan: dict, params: dict | None):
    m = schema.pb2()
    compression = plan.get("compression", "zstd")
    compressor = zstandard.ZstdCompressor(level=3)
    for k, payload in enumerate(tables.build_chunks(method, plan, params)):
        data = compressor.compress(payload) if compression == "zstd" else payload
        if plan.get("corrupt") == "payload" and k == plan.get("corrupt_chunk", 0):
            data = data[:4] + bytes(b ^ 0x5A for b in data[4:])
        size = plan.get("original_size", "correct")
        original = {
            "correct": len(payload),
            "understated": len(payload) // 2,
            "unknown": 0,
        }.get(size, size)
        msg = m.ResponseData(compressed_data=data, original_size=int(original))
        if compression != "absent":
            algo = plan.get("algo", 1 if compression == "zstd" else 0)
            msg.compression_description.CopyFrom(m.CompressionDescription(algo=algo, level=3))
        body = msg.SerializeToString()
        if plan.get("corrupt") == "message" and k == plan.get("corrupt_chunk", 0):
            body = b"\x0f\xff\xff"  # wire type 7: not a ResponseData
        yield body


class Hadrim(grpc.GenericRpcHandler):
    def __init__(self, peer: Peer, script: Script):
        self.peer = peer
        self.script = script
        self.relay: Relay | None = None
        self.records: list[dict] = []
        self.lock = threading.Lock()
        self.known = set(schema.methods())

    def service(self, details):
        if not details.method.startswith(PREFIX):
            return None
        method = details.method[len(PREFIX) :]
        if method not in self.known:
            return None
        return grpc.unary_stream_rpc_method_handler(
            lambda request, context: self.call(method, request, context)
        )

    @staticmethod
    def _details(status: dict, request: bytes, record: dict) -> str:
        echo = status.get("echo")
        sid = record["session_id"] or ""
        if echo == "request":
            return "bad request: " + request.decode("latin-1")
        if echo == "session":
            return f"session {sid} is not allowed here"
        if echo == "session_percent":
            return "session=" + "".join(f"%{b:02X}" for b in sid.encode())
        return status.get("details", "scripted status")

    @staticmethod
    def _wait(context, ms: float) -> bool:
        """Sleeps `ms`, returning early (False) when the client went away."""
        deadline = time.monotonic() + ms / 1000.0
        while (left := deadline - time.monotonic()) > 0:
            if not context.is_active():
                return False
            time.sleep(min(left, 0.02))
        return context.is_active()

    def call(self, method: str, request: bytes, context):
        # The answer is made as it is sent: a stop waits (bounded) for the making to end.
        with self.peer.busy():
            yield from self._call(method, request, context)

    def _call(self, method: str, request: bytes, context):
        record = {
            "method": method,
            "request_hex": request.hex(),
            "metadata": {k: v for k, v in context.invocation_metadata() if isinstance(v, str)},
            # Seconds left of the client's deadline (its grpc-timeout header), None without one.
            "time_remaining": left if (left := context.time_remaining()) < 1e9 else None,
            "session_id": None,
            "messages_sent": 0,
            "status": "OK",
            "completed": False,
            "dropped": False,
            "cancelled": False,
        }
        with self.lock:
            self.records.append(record)

        def on_done():
            record["cancelled"] = record["status"] == "OK" and not record["completed"]

        context.add_callback(on_done)

        def finish(code: grpc.StatusCode, details: str):
            record["status"] = code.name
            context.abort(code, details)

        try:
            req = schema.request_class(method).FromString(request)
            record["session_id"] = req.query_info.session.session_id
        except Exception as e:  # noqa: BLE001 - any parse failure is the client's fault
            finish(grpc.StatusCode.INVALID_ARGUMENT, f"cannot parse {method} request: {e}")
        plan, session = self.script.next_plan(method)
        record["plan"] = plan
        if session is not None and record["session_id"] != session:
            finish(grpc.StatusCode.UNAUTHENTICATED, "session id is not the current one")

        params = None
        if plan.get("market") is not None and req.HasField("params"):
            params = json_format.MessageToDict(req.params, preserving_proto_field_name=True)
        messages = response_messages(method, plan, params)
        status = plan.get("status")
        status_after = int(status["after"]) if status and "after" in status else None
        drop_after = plan.get("drop_after")
        if not self._wait(context, float(plan.get("delay_ms_before", 0))):
            return
        try:
            for k, body in enumerate(itertools.chain(messages, [None])):
                if status_after == k or (status and body is None):
                    finish(grpc.StatusCode[status["code"]], self._details(status, request, record))
                if drop_after is not None and int(drop_after) == k:
                    # Let what was sent reach the client first: a reset discards unread data.
                    if k > 0 and not self._wait(context, 300):
                        return
                    record["dropped"] = self.relay is not None and self.relay.drop(context.peer())
                    self._wait(context, 5000)  # the transport is gone; let gRPC notice
                    return
                if body is None:
                    break
                if k > 0 and not self._wait(context, float(plan.get("delay_ms_between", 0))):
                    return
                yield body
                record["messages_sent"] += 1
        except tables.NoRows:
            # What the service answers for a request with nothing in it (a weekend or holiday,
            # a day to come, a range after the expiration, an unknown symbol).
            finish(grpc.StatusCode.NOT_FOUND, NO_DATA)
        record["completed"] = True

    # control commands
    def cmd_calls(self, cmd: dict):
        with self.lock:
            out = [dict(r) for r in self.records]
            if cmd.get("clear"):
                self.records.clear()
        if cmd.get("decode"):
            for r in out:
                request = schema.request_class(r["method"]).FromString(bytes.fromhex(r["request_hex"]))
                r["params"] = json_format.MessageToDict(request.params,
                                                        preserving_proto_field_name=True)
        return out

    def cmd_reset(self, _cmd: dict):
        with self.lock:
            self.records.clear()
        self.script.replace({})
        return None


def main() -> int:
    parser = base_arguments("stand-in historical gRPC server")
    parser.add_argument("--tls", action="store_true", help="TLS instead of h2c")
    parser.add_argument("--script", type=Path, help="JSON script of plans and faults")
    parser.add_argument("--workers", type=int, default=32, help="concurrent calls served")
    add_market_argument(parser)
    args = parser.parse_args()
    peer = Peer("hadrim", args)
    schema.pb2()  # generate the classes before announcing

    script = Script(json.loads(args.script.read_text()) if args.script else None,
                    base={} if args.market is None else {"market": args.market})
    handler = Hadrim(peer, script)
    server = grpc.server(
        futures.ThreadPoolExecutor(max_workers=args.workers),
        handlers=[handler],
        options=[
            ("grpc.max_send_message_length", -1),  # oversize chunks are a scripted fault
            ("grpc.max_receive_message_length", -1),
            ("grpc.so_reuseport", 0),
        ],
    )
    info: dict = {"tls": args.tls}
    if args.tls:
        tls = peer.tls()
        creds = grpc.ssl_server_credentials([(tls.key_pem, tls.cert_pem)])
        inner = server.add_secure_port("127.0.0.1:0", creds)
        info["ca"] = str(tls.ca_path)
    else:
        inner = server.add_insecure_port("127.0.0.1:0")
    server.start()
    relay = Relay(args.host, args.port, inner)
    handler.relay = relay
    info["port"] = relay.port
    info["grpc_port"] = inner

    def on_stop():
        relay.close()
        server.stop(grace=0.5).wait()

    commands = {
        "script": lambda cmd: script.replace(cmd.get("script", {})),
        "set_session": lambda cmd: script.set_session(cmd.get("session")),
        "calls": handler.cmd_calls,
        "reset": handler.cmd_reset,
        "connections": lambda _cmd: relay.accepted,
        "open_connections": lambda _cmd: relay.open,
    }
    return serve(peer, info, on_stop, commands)


if __name__ == "__main__":
    sys.exit(main())
