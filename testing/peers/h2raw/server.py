"""A scripted raw HTTP/2 server: answers gRPC calls with exactly the frames a test asks for,
including the ones a real gRPC server never produces, and records what the client sent.

    python testing/peers/h2raw/server.py [--tls] [common options]

Every call (a stream ended by the client) takes the next plan of the script: the first of "calls"
if any is left, else "default". A plan is {"scenario": NAME, ...parameters}; every plan may also
set "content_type" (default "application/grpc"; null sends none) and "delay_ms" (wait before the
response head). Messages are valid ResponseData bodies: message i of a call carries
compressed_data "chunk-i" and original_size i + 1; sized bodies carry a run of "q" bytes.

    messages       count=3, hold_ms=0: one gRPC frame per DATA frame, then trailers grpc-status
                   0; with hold_ms, the stream is first held open after the messages (see "hold")
    split          count=2, cuts=[2, 4, 9]: the frames of `count` messages back to back, cut into
                   DATA frames at these byte offsets, then trailers grpc-status 0
    coalesced      count=3: all frames in one DATA frame, then trailers grpc-status 0
    frame          flag=0, length=16, body=true: one frame header with this flag byte and length;
                   with body, a ResponseData of exactly `length` bytes and trailers grpc-status 0;
                   without, the header alone and the stream held open (see "hold")
    mid_frame      count=1, cut=3, grpc_status="0": the messages, then the first `cut` bytes of a
                   further frame, then trailers
    no_trailers    count=1: the messages, END_STREAM on the last DATA frame, no trailers
    http_status    status=503: a response head with that :status and END_STREAM
    trailers_only  grpc_status="7", grpc_message=null: one head with :status 200 and the status
                   fields, END_STREAM
    status         count=1, grpc_status="0", grpc_message=null: the messages, then trailers with
                   these values exactly as given (malformed ones included)
    goaway         count=1, error_code=0, last_stream_id=0, close_after_ms=100, finish_after_ms=null:
                   the messages, then GOAWAY, then the connection is closed; with finish_after_ms
                   the call's stream goes on after the GOAWAY, as one at or below last_stream_id
                   may: that much later, unless the stream or the connection has ended by then,
                   one more message and trailers grpc-status 0, and close_after_ms after them the
                   connection is closed. Streams above last_stream_id get no answer
    rst_stream     count=1, error_code=2: the messages, then RST_STREAM on the call's stream
    abrupt_close   count=1, reset=false, linger_ms=100: the messages, then the TCP connection is
                   closed without GOAWAY (with reset, by a TCP reset)
    stream         total_bytes=1048576, message_size=65536, hold_ms=0: messages of
                   `message_size` bytes, about `total_bytes` of frames, sent as fast as flow
                   control allows; then trailers grpc-status 0; with hold_ms, the stream is
                   first held open after the messages (see "hold")
    header_bomb    where="head", frames=8: a header block (the head, or with where="trailers"
                   the trailers after one message) written past h2: one 4 KB field added to the
                   HPACK table, then one-byte references to it filling a HEADERS frame and
                   frames-1 CONTINUATION frames (each decodes to 4 KB); the connection is closed
                   200 ms later (its HPACK state is no longer h2's)

"hold" (scenario frame without body, or messages or stream with hold_ms): the stream stays open until the
client resets it or the connection ends, at most hold_ms (default 10000); then trailers
grpc-status 0 go out.
Header values are sent as given, byte for byte (a JSON text is taken as Latin-1).

Control commands (see testing/peers/README.md):
    script {"script": {"default": plan, "calls": [plan, ...]}}   replace the script
    calls {clear?}        the call records: connection, stream_id, headers (in the order received,
                          pseudo-headers included), grpc_timeout, body_hex (the request body), plan,
                          data_sent (flow-controlled bytes sent), window_updates ([bytes sent on the
                          stream when it came, increment] each), client_reset (RST_STREAM code),
                          outcome ("running", "done", "reset_by_client", "connection_lost", "error")
    connections {clear?}  the connection records: tls, alpn, preface, settings (the [id, value]
                          pairs of the client's first SETTINGS frame), later_settings, start_frames
                          (frame types the client sent before its first HEADERS), window_updates
                          (connection-level: [bytes sent on the connection when it came,
                          increment]), data_sent, goaway (the client's GOAWAY code), closed,
                          lost (true once the transport is gone)
    close_before_settings {count}   the next `count` connections are closed once the client's
                          connection preface has arrived, before anything of ours is sent
    raw_source {total_bytes, message_size}   a plain TCP port that writes the frames of a
                          "stream" plan with these values on every connection, then closes;
                          answers {"port", "bytes"}
    reset                 clear the records and the script
"""

from __future__ import annotations

import asyncio
import collections
import socket
import ssl
import struct
import sys
import threading
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402

from common import Peer, base_arguments, serve  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
FRAME_NAMES = {
    0: "DATA",
    1: "HEADERS",
    2: "PRIORITY",
    3: "RST_STREAM",
    4: "SETTINGS",
    5: "PUSH_PROMISE",
    6: "PING",
    7: "GOAWAY",
    8: "WINDOW_UPDATE",
    9: "CONTINUATION",
}

# ---- ResponseData bodies and gRPC frames ------------------------------------------------------


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def chunk_message(i: int) -> bytes:
    data = b"chunk-%d" % i
    return b"\x0a" + varint(len(data)) + data + b"\x18" + varint(i + 1)


def sized_message(n: int) -> bytes:
    """A ResponseData of exactly n bytes: compressed_data of "q" bytes, padded with an
    original_size field where the length prefix of compressed_data would not come out even."""
    if n == 0:
        return b""
    for pad in (b"", b"\x18\x01", b"\x18\x80\x01"):
        rest = n - len(pad)
        for width in range(1, 6):
            d = rest - 1 - width
            if d >= 0 and len(varint(d)) == width:
                return b"\x0a" + varint(d) + b"q" * d + pad
    raise ValueError(f"no ResponseData is {n} byte(s) long")


def grpc_frame(body: bytes, flag: int = 0, length: int | None = None) -> bytes:
    return bytes([flag]) + struct.pack(">I", len(body) if length is None else length) + body


_stream_blobs: dict[tuple[int, int], bytes] = {}


def stream_blob(total_bytes: int, message_size: int) -> bytes:
    """The frames of a "stream" plan, built once per size pair."""
    key = (total_bytes, message_size)
    if key not in _stream_blobs:
        frame = grpc_frame(sized_message(message_size))
        count = max(1, round(total_bytes / len(frame)))
        _stream_blobs[key] = frame * count
    return _stream_blobs[key]


def header_bytes(pairs) -> list[tuple[bytes, bytes]]:
    return [(k.encode("latin-1"), v.encode("latin-1")) for k, v in pairs]


# ---- scenarios ---------------------------------------------------------------------------------
# Each turns a plan into steps: ("head", pairs, end_stream), ("data", bytes, end_stream) for
# exactly one DATA frame, ("bulk", bytes) for as many DATA frames as flow control needs,
# ("trailers", pairs), ("hold", ms), ("rst", code), ("goaway", code, last_stream_id, close_ms),
# ("drain", code, last_stream_id) for a GOAWAY after which the stream goes on, ("close", reset,
# linger_ms).


def _head(plan: dict, extra=()) -> tuple:
    pairs = [(":status", "200")]
    ct = plan.get("content_type", "application/grpc")
    if ct is not None:
        pairs.append(("content-type", ct))
    pairs.extend(extra)
    return ("head", pairs, False)


def _status_pairs(code: str, message: str | None) -> list[tuple[str, str]]:
    pairs = [("grpc-status", str(code))]
    if message is not None:
        pairs.append(("grpc-message", message))
    return pairs


OK_TRAILERS = ("trailers", [("grpc-status", "0")])


def _each(plan: dict, default_count: int) -> list[tuple]:
    return [("data", grpc_frame(chunk_message(i)), False) for i in range(int(plan.get("count", default_count)))]


def sc_messages(p):
    hold = [("hold", float(p["hold_ms"]))] if p.get("hold_ms") else []
    return [_head(p), *_each(p, 3), *hold, OK_TRAILERS]


def sc_split(p):
    blob = b"".join(grpc_frame(chunk_message(i)) for i in range(int(p.get("count", 2))))
    cuts = [0, *[c for c in p.get("cuts", [2, 4, 9]) if 0 < c < len(blob)], len(blob)]
    return [_head(p), *[("data", blob[a:b], False) for a, b in zip(cuts, cuts[1:]) if b > a], OK_TRAILERS]


def sc_coalesced(p):
    blob = b"".join(grpc_frame(chunk_message(i)) for i in range(int(p.get("count", 3))))
    return [_head(p), ("data", blob, False), OK_TRAILERS]


def sc_frame(p):
    length = int(p.get("length", 16))
    header = grpc_frame(b"", int(p.get("flag", 0)), length)
    if p.get("body", True):
        return [_head(p), ("bulk", header + sized_message(length)), OK_TRAILERS]
    return [_head(p), ("data", header, False), ("hold", float(p.get("hold_ms", 10000))), OK_TRAILERS]


def sc_mid_frame(p):
    partial = grpc_frame(chunk_message(99))[: int(p.get("cut", 3))]
    return [
        _head(p),
        *_each(p, 1),
        ("data", partial, False),
        ("trailers", _status_pairs(p.get("grpc_status", "0"), p.get("grpc_message"))),
    ]


def sc_no_trailers(p):
    steps = _each(p, 1)
    if steps:
        steps[-1] = ("data", steps[-1][1], True)
    else:
        steps = [("data", b"", True)]
    return [_head(p), *steps]


def sc_http_status(p):
    pairs = [(":status", str(p.get("status", 503)))]
    if p.get("content_type") is not None:
        pairs.append(("content-type", p["content_type"]))
    return [("head", pairs, True)]


def sc_trailers_only(p):
    pairs = _status_pairs(p.get("grpc_status", "7"), p.get("grpc_message"))
    head = _head(p, pairs)
    return [("head", head[1], True)]


def sc_status(p):
    return [_head(p), *_each(p, 1), ("trailers", _status_pairs(p.get("grpc_status", "0"), p.get("grpc_message")))]


def sc_goaway(p):
    code, last = int(p.get("error_code", 0)), int(p.get("last_stream_id", 0))
    close_ms = float(p.get("close_after_ms", 100))
    if p.get("finish_after_ms") is None:
        return [_head(p), *_each(p, 1), ("goaway", code, last, close_ms)]
    return [
        _head(p),
        *_each(p, 1),
        ("drain", code, last),
        ("hold", float(p["finish_after_ms"])),
        ("data", grpc_frame(chunk_message(int(p.get("count", 1)))), False),
        OK_TRAILERS,
        ("close", False, close_ms),
    ]


def sc_rst_stream(p):
    return [_head(p), *_each(p, 1), ("rst", int(p.get("error_code", 2)))]


def sc_abrupt_close(p):
    return [_head(p), *_each(p, 1), ("close", bool(p.get("reset", False)), float(p.get("linger_ms", 100)))]


def sc_stream(p):
    blob = stream_blob(int(p.get("total_bytes", 1 << 20)), int(p.get("message_size", 65536)))
    hold = [("hold", float(p["hold_ms"]))] if p.get("hold_ms") else []
    return [_head(p), ("bulk", blob), *hold, OK_TRAILERS]


def hpack_int(value: int, prefix_bits: int, first: int) -> bytes:
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def bomb_block(head: bool, frames: int) -> bytes:
    name = b"x-b"
    value = b"v" * (4096 - 32 - len(name))  # one entry fills the default 4096-byte table
    block = bytearray(b"\x88" if head else b"")  # :status 200 (static index 8)
    # A literal with incremental indexing and a new name (0x40), then the name and the value.
    block += b"\x40" + hpack_int(len(name), 7, 0) + name + hpack_int(len(value), 7, 0) + value
    block += b"\xbe" * (frames * 16384 - len(block))  # index 62: the newest dynamic entry
    return bytes(block)


def sc_header_bomb(p):
    frames = int(p.get("frames", 8))
    if p.get("where", "head") == "trailers":
        return [_head(p), *_each(p, 1), ("bomb", bomb_block(False, frames), True)]
    return [("bomb", bomb_block(True, frames), False)]


SCENARIOS = {
    "messages": sc_messages,
    "split": sc_split,
    "coalesced": sc_coalesced,
    "frame": sc_frame,
    "mid_frame": sc_mid_frame,
    "no_trailers": sc_no_trailers,
    "http_status": sc_http_status,
    "trailers_only": sc_trailers_only,
    "status": sc_status,
    "goaway": sc_goaway,
    "rst_stream": sc_rst_stream,
    "abrupt_close": sc_abrupt_close,
    "stream": sc_stream,
    "header_bomb": sc_header_bomb,
}


def steps_of(plan: dict) -> list[tuple]:
    name = plan.get("scenario", "messages")
    if name not in SCENARIOS:
        raise ValueError(f"unknown scenario {name!r}; known: {', '.join(SCENARIOS)}")
    return SCENARIOS[name](plan)


class Script:
    def __init__(self):
        self.replace({})

    def replace(self, data: dict) -> None:
        default = dict(data.get("default", {}))
        calls = [dict(c) for c in data.get("calls", [])]
        for plan in [default, *calls]:
            steps_of(plan)  # refuse a bad plan now, not on the call
        self.default = default
        self.calls = collections.deque(calls)

    def next_plan(self) -> dict:
        return self.calls.popleft() if self.calls else dict(self.default)


# ---- the server ----------------------------------------------------------------------------------


class State:
    """Everything the control commands read; touched only on the event loop's thread."""

    def __init__(self):
        self.script = Script()
        self.calls: list[dict] = []
        self.connections: list[dict] = []
        self.connections_made = 0
        self.close_before_settings = 0


class Connection(asyncio.Protocol):
    def __init__(self, state: State, peer: Peer, tls: bool):
        self.state = state
        self.peer = peer
        config = h2.config.H2Configuration(
            client_side=False,
            header_encoding=None,
            validate_outbound_headers=False,
            normalize_outbound_headers=False,
            validate_inbound_headers=False,
            normalize_inbound_headers=False,
        )
        self.h2 = h2.connection.H2Connection(config=config)
        self.transport: asyncio.Transport | None = None
        self.closed = False
        self.calls: dict[int, dict] = {}
        self.sent: dict[int, int] = collections.defaultdict(int)  # stream id (0: all) -> bytes
        self.waiters: list[asyncio.Future] = []
        self.tasks: set[asyncio.Task] = set()
        self._buf = bytearray()
        self._preface_seen = False
        self._headers_seen = False
        self.silent = False  # closed once the preface is in, without a word of ours
        self.drain_last: int | None = None  # last_stream_id of a GOAWAY the streams outlive
        self.record: dict[str, Any] = {
            "index": state.connections_made,
            "tls": tls,
            "alpn": None,
            "preface": None,
            "settings": None,
            "later_settings": [],
            "start_frames": [],
            "window_updates": [],
            "data_sent": 0,
            "goaway": None,
            "closed": None,
            "lost": False,
        }
        state.connections.append(self.record)
        state.connections_made += 1

    # transport events
    def connection_made(self, transport):
        self.transport = transport
        ssl_obj = transport.get_extra_info("ssl_object")
        if ssl_obj is not None:
            self.record["alpn"] = ssl_obj.selected_alpn_protocol()
        sock = transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.state.close_before_settings > 0:
            self.state.close_before_settings -= 1
            self.silent = True
            return
        self.h2.initiate_connection()
        self.flush()

    def data_received(self, data: bytes):
        self._tap(data)
        if self.silent:
            if self._preface_seen and not self.transport.is_closing():
                self.record["closed"] = "before settings"
                self.transport.close()
            return
        try:
            events = self.h2.receive_data(data)
        except h2.exceptions.ProtocolError as e:
            if self.record["closed"] == "goaway":
                return  # what the client still says after our GOAWAY does not matter
            if self.record["closed"] is None:
                self.peer.log.info("connection %d: protocol error: %s", self.record["index"], e)
                self.record["closed"] = f"protocol error: {e}"
            self.flush()
            self.transport.close()
            return
        for event in events:
            self._on_event(event)
        self.flush()
        self._wake()

    def connection_lost(self, exc):
        self.closed = True
        self.record["lost"] = True
        if self.record["closed"] is None:
            self.record["closed"] = "client" if exc is None else f"error: {exc}"
        for call in self.calls.values():
            if call["outcome"] == "running":
                call["outcome"] = "connection_lost"
        self._wake()

    # what the client sent, frame by frame, before h2 interprets it
    def _tap(self, data: bytes) -> None:
        buf = self._buf
        buf += data
        if not self._preface_seen:
            if len(buf) < len(PREFACE):
                return
            self.record["preface"] = bytes(buf[: len(PREFACE)]) == PREFACE
            del buf[: len(PREFACE)]
            self._preface_seen = True
        while len(buf) >= 9:
            length = int.from_bytes(buf[0:3], "big")
            if len(buf) < 9 + length:
                return
            ftype, flags = buf[3], buf[4]
            stream_id = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
            payload = bytes(buf[9 : 9 + length])
            del buf[: 9 + length]
            self._on_frame(ftype, flags, stream_id, payload)

    def _on_frame(self, ftype: int, flags: int, stream_id: int, payload: bytes) -> None:
        name = FRAME_NAMES.get(ftype, f"TYPE_{ftype}")
        if ftype == 4 and flags & 1:
            name = "SETTINGS_ACK"
        if ftype == 1:
            self._headers_seen = True
        elif not self._headers_seen:
            self.record["start_frames"].append(name)
        if name == "SETTINGS":
            params = [list(struct.unpack(">HI", payload[i : i + 6])) for i in range(0, len(payload) - 5, 6)]
            if self.record["settings"] is None:
                self.record["settings"] = params
            else:
                self.record["later_settings"].append(params)
        elif name == "WINDOW_UPDATE" and len(payload) == 4:
            increment = int.from_bytes(payload, "big") & 0x7FFFFFFF
            if stream_id == 0:
                self.record["window_updates"].append([self.sent[0], increment])
            elif stream_id in self.calls:
                self.calls[stream_id]["window_updates"].append([self.sent[stream_id], increment])

    def _on_event(self, event) -> None:
        if isinstance(event, h2.events.RequestReceived):
            if self.drain_last is not None and event.stream_id > self.drain_last:
                return  # opened after our GOAWAY: never processed
            headers = [[k.decode("latin-1"), v.decode("latin-1")] for k, v in event.headers]
            timeout = next((v for k, v in headers if k == "grpc-timeout"), None)
            call = {
                "connection": self.record["index"],
                "stream_id": event.stream_id,
                "headers": headers,
                "grpc_timeout": timeout,
                "body_hex": "",
                "plan": None,
                "data_sent": 0,
                "window_updates": [],
                "client_reset": None,
                "outcome": "running",
            }
            self.calls[event.stream_id] = call
            self.state.calls.append(call)
            if event.stream_ended is not None:
                self._start(event.stream_id)
        elif isinstance(event, h2.events.DataReceived):
            call = self.calls.get(event.stream_id)
            if call is not None:
                call["body_hex"] += event.data.hex()
            if event.flow_controlled_length:
                self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            if event.stream_id in self.calls:
                self._start(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            call = self.calls.get(event.stream_id)
            if call is not None and event.remote_reset:
                call["client_reset"] = int(event.error_code)
                if call["outcome"] == "running":
                    call["outcome"] = "reset_by_client"
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.record["goaway"] = int(event.error_code)

    # the script of one call
    def _start(self, stream_id: int) -> None:
        call = self.calls[stream_id]
        if call["plan"] is not None:
            return
        call["plan"] = self.state.script.next_plan()
        task = asyncio.get_running_loop().create_task(self._run(stream_id, call))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def _run(self, stream_id: int, call: dict) -> None:
        plan = call["plan"]
        try:
            if plan.get("delay_ms"):
                await asyncio.sleep(float(plan["delay_ms"]) / 1000)
            for step in steps_of(plan):
                if not self._stream_open(stream_id):
                    return
                await self._step(stream_id, call, step)
            if call["outcome"] == "running":
                call["outcome"] = "done"
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError) as e:
            if call["outcome"] == "running":
                call["outcome"] = "error"
            self.peer.log.info("stream %d: %s", stream_id, e)
        finally:
            self.flush()

    def _stream_open(self, stream_id: int) -> bool:
        return not self.closed and self.calls[stream_id]["outcome"] == "running"

    async def _step(self, sid: int, call: dict, step: tuple) -> None:
        kind = step[0]
        if kind == "head":
            self.h2.send_headers(sid, header_bytes(step[1]), end_stream=step[2])
        elif kind == "trailers":
            self.h2.send_headers(sid, header_bytes(step[1]), end_stream=True)
        elif kind == "data":
            await self._send_frame(sid, call, step[1], step[2])
        elif kind == "bulk":
            # As many DATA frames as the window allows, written in one go.
            view = memoryview(step[1])
            while view and self._stream_open(sid):
                window = await self._window(sid, 1)
                while view and window > 0:
                    n = min(len(view), self.h2.max_outbound_frame_size, window)
                    self.h2.send_data(sid, view[:n])
                    self._count_sent(sid, call, n)
                    view = view[n:]
                    window -= n
                self.flush()
        elif kind == "hold":
            loop = asyncio.get_running_loop()
            end = loop.time() + step[1] / 1000
            while self._stream_open(sid) and (left := end - loop.time()) > 0:
                await self._wait(left)
        elif kind == "rst":
            self.h2.reset_stream(sid, step[1])
            call["outcome"] = "done"
        elif kind == "goaway":
            self.h2.close_connection(step[1], last_stream_id=step[2])
            self.record["closed"] = "goaway"
            call["outcome"] = "done"
            self.flush()
            await asyncio.sleep(step[3] / 1000)
            self.transport.close()
        elif kind == "drain":
            # Written past h2, which sends nothing more once it has sent a GOAWAY itself.
            self.flush()
            self.transport.write(b"\x00\x00\x08\x07\x00\x00\x00\x00\x00" + struct.pack(">II", step[2], step[1]))
            self.drain_last = step[2]
            self.record["closed"] = "goaway"
        elif kind == "bomb":
            self.flush()
            block, flags = step[1], 0x1 if step[2] else 0
            pieces = [block[i : i + 16384] for i in range(0, len(block), 16384)]
            for i, piece in enumerate(pieces):
                ftype = 1 if i == 0 else 9
                fl = (flags if i == 0 else 0) | (0x4 if i == len(pieces) - 1 else 0)
                self.transport.write(len(piece).to_bytes(3, "big") + bytes([ftype, fl]) + sid.to_bytes(4, "big") + piece)
            self.record["closed"] = "header bomb"
            call["outcome"] = "done"
            asyncio.get_running_loop().call_later(0.2, self.transport.close)
            return
        elif kind == "close":
            await asyncio.sleep(step[2] / 1000)  # let what was sent reach the client
            if self.record["closed"] is None:
                self.record["closed"] = "reset" if step[1] else "closed"
            call["outcome"] = "done"
            if step[1]:
                sock = self.transport.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.transport.abort()
            else:
                self.transport.close()
            return
        self.flush()

    async def _send_frame(self, sid: int, call: dict, data: bytes, end_stream: bool) -> None:
        if len(data) > self.h2.max_outbound_frame_size:
            raise ValueError(f"a DATA frame of {len(data)} bytes exceeds the client's frame size")
        await self._window(sid, len(data))
        if not self._stream_open(sid):
            return
        self.h2.send_data(sid, data, end_stream=end_stream)
        self._count_sent(sid, call, len(data))
        self.flush()

    def _count_sent(self, sid: int, call: dict, n: int) -> None:
        self.sent[sid] += n
        self.sent[0] += n
        call["data_sent"] += n
        self.record["data_sent"] += n

    async def _window(self, sid: int, need: int) -> int:
        """Waits until the stream and the connection let `need` bytes go; returns the window."""
        while self._stream_open(sid):
            window = self.h2.local_flow_control_window(sid)
            if window >= need:
                return window
            await self._wait(None)
        return 0

    async def _wait(self, timeout: float | None) -> None:
        fut = asyncio.get_running_loop().create_future()
        self.waiters.append(fut)
        try:
            await asyncio.wait_for(fut, timeout)
        except asyncio.TimeoutError:
            pass

    def _wake(self) -> None:
        waiters, self.waiters = self.waiters, []
        for fut in waiters:
            if not fut.done():
                fut.set_result(None)

    def flush(self) -> None:
        data = self.h2.data_to_send()
        if data and self.transport is not None and not self.transport.is_closing():
            self.transport.write(data)


class RawSource:
    """Writes one prepared blob to each connection, then closes it: a plain blocking socket per
    connection, so the copy runs at the kernel's pace."""

    def __init__(self, host: str, blob: bytes):
        self.blob = blob
        self.sock = socket.create_server((host, 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, name="raw-source", daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._send, args=(conn,), daemon=True).start()

    def _send(self, conn: socket.socket) -> None:
        with conn:
            try:
                conn.sendall(self.blob)
                conn.shutdown(socket.SHUT_WR)
                conn.recv(1)  # the reader closes once it has everything
            except OSError:
                pass

    def close(self) -> None:
        self.sock.close()


def main() -> int:
    parser = base_arguments("scripted raw HTTP/2 server")
    parser.add_argument("--tls", action="store_true", help="TLS (ALPN h2) instead of h2c")
    args = parser.parse_args()
    peer = Peer("h2raw", args)
    state = State()

    context = None
    info: dict = {"tls": args.tls}
    if args.tls:
        tls = peer.tls()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls.cert_path, tls.key_path)
        context.set_alpn_protocols(["h2"])
        info["ca"] = str(tls.ca_path)

    loop = asyncio.new_event_loop()
    ready = threading.Event()
    raw_sources: list[RawSource] = []

    async def start():
        server = await loop.create_server(
            lambda: Connection(state, peer, context is not None), args.host, args.port, ssl=context
        )
        info["port"] = server.sockets[0].getsockname()[1]
        ready.set()

    def run_loop():
        loop.run_until_complete(start())
        loop.run_forever()

    thread = threading.Thread(target=run_loop, name="h2raw-loop", daemon=True)
    thread.start()
    if not ready.wait(30):
        raise RuntimeError("event loop did not start")

    def on_loop(fn):
        """Runs fn on the event loop's thread and returns its result."""

        async def call():
            return fn()

        return asyncio.run_coroutine_threadsafe(call(), loop).result(timeout=30)

    def records(kind: str):
        def command(cmd: dict):
            def take():
                items = getattr(state, kind)
                out = [dict(r) for r in items]
                if cmd.get("clear"):
                    items.clear()
                return out

            return on_loop(take)

        return command

    def raw_source(cmd: dict):
        blob = on_loop(
            lambda: stream_blob(int(cmd.get("total_bytes", 1 << 20)), int(cmd.get("message_size", 65536)))
        )
        source = RawSource(args.host, blob)
        raw_sources.append(source)
        return {"port": source.port, "bytes": len(blob)}

    def close_before_settings(cmd: dict):
        def arm():
            state.close_before_settings = int(cmd.get("count", 1))

        on_loop(arm)

    def reset(_cmd):
        def clear():
            state.calls.clear()
            state.connections.clear()
            state.script.replace({})
            state.close_before_settings = 0

        on_loop(clear)

    def on_stop():
        for source in raw_sources:
            source.close()
        loop.call_soon_threadsafe(loop.stop)
        thread.join(timeout=5)

    commands = {
        "script": lambda cmd: on_loop(lambda: state.script.replace(cmd.get("script", {}))),
        "calls": records("calls"),
        "connections": records("connections"),
        "raw_source": raw_source,
        "close_before_settings": close_before_settings,
        "reset": reset,
    }
    return serve(peer, info, on_stop, commands)


if __name__ == "__main__":
    sys.exit(main())
