"""A TCP relay in front of another peer, for the connection-loss cases: it passes bytes through
unchanged (TLS stays end to end between the client and the peer behind it) and can drop, refuse
or stall the connections made through it, and hold every byte back for a while each way (a
distant server).

    python testing/peers/relay/server.py --upstream PORT [--delay-ms MS] [common options]

--delay-ms MS holds each byte for MS milliseconds in each direction (a round trip of 2 MS),
in order, as a line of that length would; "delay" changes it for later connections.

Control commands:
  {"op": "close"}             closes every relayed or stalled connection (the server went
                              away); answers how many sockets were closed
  {"op": "refuse", "count": N} resets the next N connections as soon as they are accepted
  {"op": "stall", "count": N}  accepts the next N connections and never answers them (held open
                              until the client gives up or the relay stops)
  {"op": "connections"}        the number of connections accepted so far
  {"op": "freeze", "fin": B}   the relayed connections open now and not yet frozen stop
                              forwarding, both ways (a stalled path: what arrives is read and
                              dropped); when the client then closes its end, the server's end
                              is closed too, unless "fin" is false. Answers how many connections
                              were frozen. With "after_bytes": N each of them freezes only once N
                              more of the server's bytes have passed on it (a path lost
                              mid-answer). Bytes a delay holds when it freezes still arrive
  {"op": "bytes"}              how many of the servers' bytes were passed on so far
  {"op": "trickle", "count": N, "interval": S}
                              the next N connections pass the server's bytes on one at a time,
                              one every S seconds (the client's bytes go through as they come)
  {"op": "delay", "ms": MS}   connections accepted from now on hold each byte MS ms each way
  {"op": "record", "on": B}   from now on, HTTP/2 frames of new connections are noted as they
                              pass (cleartext HTTP/2 only: the client's preface is skipped);
                              "on" true also clears what was noted
  {"op": "frames"}            what was noted: one {"t", "conn", "from" ("client" | "server"),
                              "type", "flags", "length", "stream"} per frame, "t" in seconds
                              since the relay started, and "code" for RST_STREAM and GOAWAY
"""

from __future__ import annotations

import collections
import socket
import struct
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from common import Peer, base_arguments, serve  # noqa: E402


def reset(sock: socket.socket) -> None:
    """Closes with an RST instead of a FIN."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


FRAME_TYPES = ["DATA", "HEADERS", "PRIORITY", "RST_STREAM", "SETTINGS", "PUSH_PROMISE", "PING",
               "GOAWAY", "WINDOW_UPDATE", "CONTINUATION"]
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


class FrameNotes:
    """Cuts one direction of a cleartext HTTP/2 connection into frames and notes each one."""

    def __init__(self, notes: list, lock: threading.Lock, conn: int, side: str, started: float):
        self.notes, self.lock, self.conn, self.side, self.started = notes, lock, conn, side, started
        self.buf = bytearray()
        self.skip = len(PREFACE) if side == "client" else 0

    def feed(self, data: bytes) -> None:
        self.buf += data
        if self.skip:
            n = min(self.skip, len(self.buf))
            del self.buf[:n]
            self.skip -= n
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[0:3], "big")
            if len(self.buf) < 9 + length:
                return
            kind, flags = self.buf[3], self.buf[4]
            stream = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            note = {"t": round(time.monotonic() - self.started, 4), "conn": self.conn,
                    "from": self.side,
                    "type": FRAME_TYPES[kind] if kind < len(FRAME_TYPES) else str(kind),
                    "flags": flags, "length": length, "stream": stream}
            if kind == 3 and length >= 4:
                note["code"] = int.from_bytes(self.buf[9:13], "big")
            if kind == 7 and length >= 8:
                note["code"] = int.from_bytes(self.buf[13:17], "big")
            del self.buf[: 9 + length]
            with self.lock:
                self.notes.append(note)


class DelayLine:
    """Hands bytes on with `send` `delay` seconds after they came, in order, from its own thread."""

    def __init__(self, delay: float, conn: dict, send):
        self.delay, self.conn, self.send = delay, conn, send
        self.queue: collections.deque = collections.deque()
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def put(self, data: bytes) -> None:
        with self.cond:
            self.queue.append((time.monotonic() + self.delay, data))
            self.cond.notify()

    def close(self) -> None:
        """What is held still goes out, then the line ends."""
        with self.cond:
            self.closed = True
            self.cond.notify()
        self.thread.join()

    def _run(self) -> None:
        while True:
            with self.cond:
                while not self.queue and not self.closed:
                    self.cond.wait()
                if not self.queue:
                    return
                due, data = self.queue[0]
                left = due - time.monotonic()
                if left > 0:
                    self.cond.wait(left)
                    continue
                self.queue.popleft()
            try:
                self.send(data)
            except OSError:
                self.conn["ended"].set()
                return


def main() -> int:
    parser = base_arguments("TCP relay peer")
    parser.add_argument("--upstream", type=int, required=True, help="port of the peer behind")
    parser.add_argument("--upstream-host", default="127.0.0.1")
    parser.add_argument("--delay-ms", type=float, default=0.0,
                        help="how long each byte is held, each way")
    args = parser.parse_args()
    if args.delay_ms < 0:
        parser.error("--delay-ms must not be negative")
    peer = Peer("relay", args)
    started = time.monotonic()

    lock = threading.Lock()
    state = {"accepted": 0, "refuse": 0, "stall": 0, "trickle": [], "delay": args.delay_ms / 1000,
             "record": False, "bytes": 0}
    notes: list[dict] = []
    live: set[socket.socket] = set()  # every socket of a relayed or stalled connection
    relayed: list[dict] = []  # the relayed connections that are open

    def track(*socks: socket.socket) -> None:
        with lock:
            live.update(socks)

    def forget(*socks: socket.socket) -> None:
        with lock:
            for s in socks:
                live.discard(s)

    def pump(src: socket.socket, dst: socket.socket, conn: dict, from_server: bool) -> None:
        def send(data: bytes) -> None:
            if from_server and conn["interval"] is not None:
                for i in range(len(data)):
                    if conn["ended"].wait(conn["interval"]):
                        raise OSError("relay ended")
                    dst.sendall(data[i : i + 1])
            else:
                dst.sendall(data)

        frames = conn["notes"][1 if from_server else 0]
        line = DelayLine(conn["delay"], conn, send) if conn["delay"] > 0 else None
        try:
            while data := src.recv(65536):
                if conn["frozen"]:
                    continue
                if from_server:
                    with lock:
                        left = conn["freeze_in"]
                        if left is not None and left <= len(data):
                            data, conn["freeze_in"] = data[:left], None
                            conn["frozen"] = True  # what follows this part is lost
                        elif left is not None:
                            conn["freeze_in"] = left - len(data)
                        state["bytes"] += len(data)
                if frames is not None:
                    frames.feed(data)
                if line is not None:
                    line.put(data)
                else:
                    send(data)
        except OSError:
            pass
        if line is not None:
            line.close()
        if conn["frozen"] and not conn["fin"] and not from_server:
            # The client's end is gone; the server's stays open, read and dropped.
            try:
                src.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        conn["ended"].set()
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def relay(client: socket.socket, interval: float | None) -> None:
        try:
            upstream = socket.create_connection((args.upstream_host, args.upstream), timeout=10)
            upstream.settimeout(None)
            # Each write goes out as it is made, as the ends of a real path send theirs: held
            # back for the acknowledgement of the last one (Nagle's rule against the peer's
            # delayed ACK), the relay would add up to 40 ms of its own to a round trip.
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError as e:
            peer.log.warning("upstream connect failed: %s", e)
            reset(client)
            return
        with lock:
            delay, record, number = state["delay"], state["record"], state["accepted"]
        conn = {"frozen": False, "fin": True, "interval": interval, "ended": threading.Event(),
                "delay": delay, "notes": (None, None), "freeze_in": None}
        if record:
            conn["notes"] = (FrameNotes(notes, lock, number, "client", started),
                             FrameNotes(notes, lock, number, "server", started))
        track(client, upstream)
        with lock:
            relayed.append(conn)
        back = threading.Thread(target=pump, args=(upstream, client, conn, True), daemon=True)
        back.start()
        pump(client, upstream, conn, False)
        back.join()
        with lock:
            relayed.remove(conn)
        forget(client, upstream)
        client.close()
        upstream.close()

    listener = socket.create_server((args.host, args.port), reuse_port=False)
    listener.settimeout(0.2)

    def accept_loop() -> None:
        while not peer.stop_event.is_set():
            try:
                client, _ = listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            client.settimeout(None)
            with lock:
                state["accepted"] += 1
                if state["refuse"] > 0:
                    state["refuse"] -= 1
                    action = "refuse"
                elif state["stall"] > 0:
                    state["stall"] -= 1
                    action = "stall"
                else:
                    action = "relay"
                interval = state["trickle"].pop(0) if action == "relay" and state["trickle"] else None
            if action == "refuse":
                reset(client)
            elif action == "stall":
                track(client)  # read nothing, answer nothing
            else:
                threading.Thread(target=relay, args=(client, interval), daemon=True).start()

    threading.Thread(target=accept_loop, name="accept", daemon=True).start()

    def close_all(_cmd) -> int:
        with lock:
            socks = list(live)
            live.clear()
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        return len(socks)

    def set_count(key: str):
        def command(cmd) -> int:
            n = int(cmd.get("count", 1))
            if n < 0:
                raise ValueError("count must not be negative")
            with lock:
                state[key] = n
            return n

        return command

    def connections(_cmd) -> int:
        with lock:
            return state["accepted"]

    def freeze(cmd) -> int:
        after = cmd.get("after_bytes")
        if after is not None and int(after) < 0:
            raise ValueError("after_bytes must not be negative")
        with lock:
            open_now = [c for c in relayed if not c["frozen"]]  # not those frozen before
            for conn in open_now:
                conn["fin"] = bool(cmd.get("fin", True))
                if after is None:
                    conn["frozen"] = True
                else:
                    conn["freeze_in"] = int(after)
            return len(open_now)

    def passed(_cmd) -> int:
        with lock:
            return state["bytes"]

    def trickle(cmd) -> int:
        n, interval = int(cmd.get("count", 1)), float(cmd["interval"])
        if n < 0 or interval < 0:
            raise ValueError("count and interval must not be negative")
        with lock:
            state["trickle"] = [interval] * n
        return n

    def delay(cmd) -> float:
        ms = float(cmd["ms"])
        if ms < 0:
            raise ValueError("ms must not be negative")
        with lock:
            state["delay"] = ms / 1000
        return ms

    def record(cmd) -> bool:
        on = bool(cmd.get("on", True))
        with lock:
            state["record"] = on
            if on:
                notes.clear()
        return on

    def frames(_cmd) -> list:
        with lock:
            return list(notes)

    def on_stop() -> None:
        listener.close()
        close_all(None)

    info = {"port": listener.getsockname()[1], "upstream": args.upstream}
    return serve(
        peer,
        info,
        on_stop,
        {
            "close": close_all,
            "refuse": set_count("refuse"),
            "stall": set_count("stall"),
            "connections": connections,
            "freeze": freeze,
            "trickle": trickle,
            "delay": delay,
            "record": record,
            "frames": frames,
            "bytes": passed,
        },
    )


if __name__ == "__main__":
    sys.exit(main())
