"""Stand-in of the streaming server: TLS with a pinned key, the credentials login, subscription
replies, scripted and seeded tick frames, and fault switches. Every client frame is recorded.

Frames: one length byte, one code byte, the payload. Tick rows are FIT-coded (decimal digits in
nibbles, 0xB between fields, 0xD at the end, 0xE for a negative field, 0xC zero-filling up to
field 5); after the first row of a (code, contract id) pair rows carry differences, and trailing
unchanged values are left out.
"""

from __future__ import annotations

import datetime
import hashlib
import json
import random
import select
import socket
import ssl
import struct
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from common import market  # noqa: E402
from common.peer import Peer, base_arguments, serve  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

N_VALUES = {21: 11, 22: 16, 23: 3, 24: 9}
RESULT_ERROR = 1  # a subscription's result: 0 subscribed, 1 error, 2 too many streams, 3 no access


# --- FIT and delta encoding -------------------------------------------------------------------


def fit_row(values: list[int], shortcut: bool = False) -> bytes:
    """One FIT row. With `shortcut`, zeros at indices 1..4 followed by more values are written
    as the 0xC jump to index 5."""
    nibbles: list[int] = []
    i = 0
    while i < len(values):
        if shortcut and i >= 1 and i < 5 and len(values) > 5 and all(v == 0 for v in values[i:5]):
            nibbles.append(0xC)
            i = 5
            nibbles.extend(_digits(values[i]))
            i += 1
            continue
        if i > 0 and (not nibbles or nibbles[-1] != 0xC):
            nibbles.append(0xB)
        nibbles.extend(_digits(values[i]))
        i += 1
    nibbles.append(0xD)
    if len(nibbles) % 2:
        nibbles.append(0)
    return bytes((nibbles[k] << 4) | nibbles[k + 1] for k in range(0, len(nibbles), 2))


def _digits(v: int) -> list[int]:
    out = [0xE] if v < 0 else []
    return out + [int(c) for c in str(abs(v))]


def _wrap32(v: int) -> int:
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


class DeltaEncoder:
    def __init__(self) -> None:
        self.last: dict[tuple[int, int], list[int]] = {}

    def encode(self, code: int, cid: int, row: list[int], omit: bool = True, shortcut: bool = False) -> bytes:
        prev = self.last.get((code, cid))
        self.last[(code, cid)] = list(row)
        if prev is None:
            return fit_row([cid] + row, shortcut)
        width = max(len(prev), len(row))
        prev = prev + [0] * (width - len(prev))
        diffs = [_wrap32(a - b) for a, b in zip(row + [0] * (width - len(row)), prev)]
        if omit:
            while diffs and diffs[-1] == 0:
                diffs.pop()
        return fit_row([cid] + diffs, shortcut)


def contract_bytes(c: dict) -> bytes:
    sym = c["symbol"].encode()
    sec = {"STOCK": 0, "OPTION": 1, "INDEX": 2, "RATE": 3}[c.get("sec_type", "STOCK")]
    body = bytes([len(sym)]) + sym + bytes([sec])
    if sec == 1:
        body += c.get("expiration", 0).to_bytes(4, "big", signed=True)
        body += bytes([1 if c.get("is_call", True) else 0])
        body += c.get("strike", 0).to_bytes(4, "big", signed=True)
    return bytes([len(body) + 1]) + body


def parse_contract(b: bytes) -> dict:
    root = b[1]
    c = {"symbol": b[2 : 2 + root].decode(), "sec_type": ["STOCK", "OPTION", "INDEX", "RATE"][b[2 + root]]}
    if c["sec_type"] == "OPTION":
        o = 3 + root
        c.update(
            expiration=int.from_bytes(b[o : o + 4], "big", signed=True),
            is_call=b[o + 4] != 0,
            strike=int.from_bytes(b[o + 5 : o + 9], "big", signed=True),
        )
    return c


def frame(code: int, payload: bytes) -> bytes:
    assert len(payload) <= 255
    return bytes([len(payload), code]) + payload


# Corrupt-frame presets, each written as it stands to the latest connection. Codes 5 to 9 are
# outside the message set; a truncated frame announces more payload than follows and ends the
# connection.
CORRUPT = {
    "unknown_codes_4": b"".join(frame(c, b"\x01") for c in (5, 6, 7, 8)) + frame(4, b""),
    "unknown_codes_5": b"".join(frame(c, b"\x01") for c in (5, 6, 7, 8, 9)),
    "bad_contract": frame(20, b"\x00\x00\x00\x07\x09\x03SPY"),
    "short_req_response": frame(40, b"\x00\x00\x00\x01\x00\x00\x00"),
    "req_response_4": frame(40, (1).to_bytes(4, "big") + (4).to_bytes(4, "big")),
    "req_response_negative": frame(40, (1).to_bytes(4, "big") + (-1).to_bytes(4, "big", signed=True)),
    "binary_error": frame(11, b"\xff\xfe\x00bad"),
    "truncated": bytes([200, 21]) + b"\x01\x02\x03",
}


# --- seeded sequences -------------------------------------------------------------------------


def seeded_rows(kind: int, count: int, seed: int, short_trades: bool) -> list[list[int]]:
    rnd = random.Random(seed)
    n = 8 if (kind == 22 and short_trades) else N_VALUES[kind]
    rows = []
    row = [rnd.randint(0, 1000) for _ in range(n)]
    for i in range(count):
        if i:
            row = list(row)
            for k in range(n):
                if rnd.random() < 0.5:
                    row[k] = _wrap32(row[k] + rnd.randint(-500, 500))
            if rnd.random() < 0.1:
                row = list(rows[-1])  # d = 0
            if i == 2:
                row[0] = 2147483647  # a value at the 32-bit limit; the next delta wraps
        pt_pos = {21: 9, 22: 6 if n == 8 else 14, 24: 7}.get(kind)
        if pt_pos is not None:
            row[pt_pos] = rnd.choice([0, 8, 10]) if i else 10
        rows.append(row)
    return rows


def market_rows(kind: int, count: int, seed: int, short_trades: bool,
                contract: dict | None = None, today: tuple[int, int] | None = None,
                sequence: int = 1) -> list[list[int]]:
    """The "market" mode's rows (--market) for one subscribed contract (SPY stock when it is not
    known) from today's time of day on (the stand-ins' clock, `market.clock`; `today` =
    (YYYYMMDD, ms of day) overrides it): each quote the one of the historical day's quotes
    (common/market.py's `Day`) in force at its time (before the open the last session's last,
    after the close the session's last), the open interest the last one published (the day's
    from 06:30, before it and on a day without trading the last session's), trades
    between bid and ask and bars of believable size, price type 8 in every row, times rising.
    `sequence` varies the trades' and bars' sizes and every row's times from one sequence of a
    contract to the next."""
    c = contract or {"symbol": "SPY", "sec_type": "STOCK"}
    date, now_ms = today or market.clock()
    if c.get("sec_type") == "OPTION":
        expiration = c.get("expiration") or 0
        if not 19_000_101 <= expiration <= 29_991_231:
            expiration = market.monthly_expiration(date)
        inst = market.Instrument(seed, c["symbol"], expiration, c["strike"] / 1000.0,
                                 "C" if c.get("is_call", True) else "P")
    else:
        inst = market.Instrument(seed, c["symbol"])
    rnd = random.Random(f"live-{seed}-{sequence}-{c['symbol']}-{inst.expiration}-{inst.strike}-"
                        f"{inst.right}")
    times = market.live_times(seed * 100_003 + sequence, count, now_ms)
    pt = market.PRICE_TYPE
    rows = []
    if kind == 23:  # the last open interest published at each time
        published = {}
        for ms in times:
            day = market.open_interest_day(date, ms)
            if day not in published:
                published[day] = inst.open_interest(day)
            rows.append([ms, published[day], date])
        return rows
    if kind == 21:
        return [[ms, *q, pt, date] for ms, q in zip(times, _live_quotes(inst, date, times))]
    for i, ms in enumerate(times):
        bid, ask = inst.quote(date, ms, rnd)
        if kind == 24:
            o, c_ = inst.mid_cents(date, ms - 60_000), inst.mid_cents(date, ms)
            hi, lo = max(o, c_, ask), min(o, c_, bid)
            rows.append([ms, o, hi, lo, c_, market.size(rnd, inst.option) * 10,
                         rnd.randint(1, 40), pt, date])
        else:
            price = rnd.choice((bid, ask, rnd.randint(bid, ask)))
            size = market.size(rnd, inst.option)
            cond, ex = market.condition(rnd), market.exchange(rnd)
            if short_trades:
                rows.append([ms, 1000 + i, size, cond, price, ex, pt, date])
            else:
                rows.append([ms, 1000 + i, 0, 0, 0, 0, cond, size, ex, price, 0, 0, 0, 0, pt, date])
    return rows


def _live_quotes(inst, date: int, times: list[int]) -> list[list[int]]:
    """The quote fields (bid size, bid exchange, bid, condition, ask size, ask exchange, ask,
    condition) of the historical quote in force at each of `times` on `date`: in the session
    the last quote at or before the time, after it the session's last; before the open, and on
    a day without trading, the last session's last quote (what the historical answers hold)."""
    np = market.np
    times = np.array(times, dtype=np.int64)
    trading = market.is_trading_day(date)
    early = times < market.OPEN_MS if trading else np.ones(len(times), dtype=bool)
    before = market.last_session_before(date)
    fields = ("bid_size", "bid_exchange", "bid", "ask_size", "ask_exchange", "ask")
    out = {name: np.zeros(len(times), dtype=np.int64) for name in fields}
    for day, picked in ((date, ~early), (before, early)):
        if not picked.any():
            continue
        d = inst.day(day)
        at = np.minimum(times[picked], d.close - 1) if day == date else \
            np.full(int(picked.sum()), d.close - 1)
        q = d.quotes_at(d.quote_before(at, exclusive=False))
        for name in fields:
            out[name][picked] = q[name]
    zero = [0] * len(times)
    return [list(row) for row in zip(out["bid_size"].tolist(), out["bid_exchange"].tolist(),
                                     out["bid"].tolist(), zero, out["ask_size"].tolist(),
                                     out["ask_exchange"].tolist(), out["ask"].tolist(), zero)]


# --- the server -------------------------------------------------------------------------------


class Strevo:
    def __init__(self, peer: Peer):
        self.peer = peer
        self.lock = threading.Lock()
        self.accounts: dict[str, str] | None = None
        self.login = {"mode": "metadata", "permissions": "STOCK.PRO", "before": [], "delay": 0.0}
        self.result = 0
        # Results for some subscriptions only, over `result`: by symbol, or "full:STOCK" (and the
        # like) for a full stream; None sends no answer (a test sends its own, later).
        self.refuse: dict[str, int | None] = {}
        self.next_contract_id = 1
        self.contracts: dict[int, dict] = {}  # contract id -> the contract it was assigned to
        self.recorded: list[dict] = []
        self.conns: list[dict] = []
        self.conn_counter = 0
        self.refused_logins = 0
        self.resets = 0  # connections a stopped reader or a stalled send saw reset
        # How each connection's reads ended, by id: "close_notify", "eof" (no close notification
        # before it), "reset", or the error's text.
        self.ends: dict[int, str] = {}
        self.faults: list[dict] = []  # applied to the next connections, in order
        self.storm: dict | None = None
        # One connection per account: a login while another connection of the same user is
        # logged in and open is refused with AccountAlreadyConnected (6), once the older one has
        # had `grace` seconds to go (its end reaches this server on a thread of its own).
        self.one_login: dict | None = None
        # Socket buffer sizes (bytes) set on every accepted connection, or None for the system's.
        # The server answers each request before it reads the next, so with small buffers a
        # client that writes without reading stalls both directions.
        self.socket_buffers: int | None = None
        # Seconds between the PINGs sent to each logged-in connection without a fault, as the
        # real server does (they reset a client's read time-out); None sends none, for the tests
        # of the read time-out.
        self.ping_interval: float | None = 1.0
        self.stop = threading.Event()
        self._make_keys()

    def _make_keys(self) -> None:
        d = self.peer.workdir / "strevo"
        d.mkdir(parents=True, exist_ok=True)
        key = ec.generate_private_key(ec.SECP256R1())
        spki = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        self.spki_sha256 = hashlib.sha256(spki).hexdigest()
        now = datetime.datetime.now(datetime.timezone.utc)
        expired = self.peer.args.cert == "expired"
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "strevo stand-in")])
        cert = (
            x509.CertificateBuilder()
            .subject_name(name)
            .issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=30 if expired else 1))
            .not_valid_after(now - datetime.timedelta(days=1) if expired else now + datetime.timedelta(days=2))
            .sign(key, hashes.SHA256())
        )
        self.cert_path = d / "server.pem"
        self.key_path = d / "server.key"
        self.cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        self.key_path.write_bytes(
            key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
        )
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(self.cert_path, self.key_path)

    # listening on every address localhost resolves to, one port
    def listen(self) -> int:
        addrs = []
        for fam, _, _, _, sa in socket.getaddrinfo("localhost", None, type=socket.SOCK_STREAM):
            if (fam, sa[0]) not in addrs:
                addrs.append((fam, sa[0]))
        port = 0
        self.socks = []
        for fam, host in addrs:
            s = socket.socket(fam, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if fam == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            try:
                s.bind((host, port))
            except OSError:
                s.close()
                continue
            s.listen(16)
            port = s.getsockname()[1]
            self.socks.append(s)
            threading.Thread(target=self._accept, args=(s,), daemon=True).start()
        return port

    def _accept(self, s: socket.socket) -> None:
        while not self.stop.is_set():
            try:
                raw, _ = s.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _record(self, conn: int, code: int, payload: bytes) -> None:
        with self.lock:
            self.recorded.append({"connection": conn, "time": time.time(), "code": code, "payload": payload.hex()})

    def _serve(self, raw: socket.socket) -> None:
        with self.lock:
            self.conn_counter += 1
            cid = self.conn_counter
            fault = self.faults.pop(0) if self.faults else None
            buffers = self.socket_buffers
        if buffers:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, buffers)
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffers)
        try:
            tls = self.ctx.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
        except (ssl.SSLError, OSError) as e:
            self.peer.log.info("handshake of connection %d failed: %s", cid, e)
            raw.close()
            return
        conn = {"id": cid, "sock": tls, "wlock": threading.Lock(), "fault": fault, "heard": time.monotonic(),
                "done": threading.Event()}
        with self.lock:
            self.conns.append(conn)
        try:
            self._session(conn)
        except (OSError, ssl.SSLError, ValueError) as e:
            self.peer.log.info("connection %d ended: %s", cid, e)
            conn.setdefault("end", "eof" if isinstance(e, ssl.SSLEOFError)
                            else "reset" if isinstance(e, ConnectionResetError) else str(e))
        finally:
            conn["done"].set()
            with self.lock:
                self.ends[cid] = conn.get("end", "closed")
                if conn in self.conns:
                    self.conns.remove(conn)
            try:
                tls.close()
            except OSError:
                pass

    def _read_frame(self, conn: dict) -> tuple[int, bytes] | None:
        head = self._read_exact(conn["sock"], 2)
        if head is None:
            return None
        body = self._read_exact(conn["sock"], head[0]) if head[0] else b""
        if body is None:
            return None
        self._record(conn["id"], head[1], body)
        return head[1], body

    @staticmethod
    def _read_exact(s, n: int) -> bytes | None:
        out = b""
        while len(out) < n:
            chunk = s.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out

    def send(self, conn: dict, data: bytes) -> None:
        fault = conn.get("fault")
        with conn["wlock"]:
            if fault and fault.get("kind") == "drop" and "after_bytes" in fault:
                left = fault["after_bytes"] - conn.get("sent", 0)
                if left < len(data):
                    conn["sock"].sendall(data[: max(left, 0)])
                    conn["sock"].close()
                    raise OSError("drop after bytes")
            if fault and fault.get("kind") == "stall" and "after_bytes" in fault:
                left = fault["after_bytes"] - conn.get("sent", 0)
                if 0 <= left < len(data):
                    conn["sock"].sendall(data[:left])
                    conn["sent"] = conn.get("sent", 0) + left
                    pause = fault.get("pause")
                    if pause is None:
                        # Blocked for good, as a send into a full window is: only a reset of
                        # the connection ends it.
                        self._await_reset(conn, None)
                        raise OSError("connection reset while stalled")
                    time.sleep(pause)
                    fault.clear()
                    conn["sock"].sendall(data[left:])
                    conn["sent"] += len(data) - left
                    return
            conn["sock"].sendall(data)
            conn["sent"] = conn.get("sent", 0) + len(data)

    def _session(self, conn: dict) -> None:
        first = self._read_frame(conn)
        if first is None or first[0] != 0:
            return
        p = first[1]
        ulen = int.from_bytes(p[1:3], "big")
        user, password = p[3 : 3 + ulen].decode(errors="replace"), p[3 + ulen :].decode(errors="replace")
        login = dict(self.login)
        if self.storm and self.storm.get("refuse") is not None:
            login = {"mode": "disconnect", "reason": self.storm["refuse"]}
        if self.accounts is not None and self.accounts.get(user) != password:
            login = {"mode": "disconnect", "reason": 0}
        for f in login.get("before", []):
            self.send(conn, frame(f["code"], bytes.fromhex(f.get("payload", ""))))
        mode = login["mode"]
        if mode == "close":
            return
        if mode == "silent":
            self.stop.wait()
            return
        if mode == "disconnect":
            self.send(conn, frame(12, int(login.get("reason", 0)).to_bytes(2, "big")))
            return
        if mode == "error":
            self.send(conn, frame(11, login.get("text", "login failed").encode()))
            return
        time.sleep(float(login.get("delay", 0)))
        if not self._claim_account(conn, user):
            self.peer.log.info("connection %d: %s is already connected; login refused", conn["id"], user)
            self.send(conn, frame(12, (6).to_bytes(2, "big")))
            return
        self.send(conn, frame(3, login.get("permissions", "").encode()))
        if self.storm and self.storm.get("drop"):
            return
        fault = conn.get("fault")
        if fault is None and self.ping_interval:
            threading.Thread(target=self._ping, args=(conn,), daemon=True).start()
        kind = fault.get("kind") if fault else None
        stop_reading = kind == "stop_reading"
        if stop_reading and not fault.get("after_frames"):
            self._stop_reading(conn, fault)
            return
        # Every frame that has arrived is answered, in one write, before the next read; a slow
        # reader takes `rate` bytes a second.
        rate = int(fault["rate"]) if fault and fault.get("kind") == "slow_reading" else None
        buf = b""
        answered = 0
        while True:
            if stop_reading and answered >= int(fault["after_frames"]):
                self._stop_reading(conn, fault)
                return
            chunk = conn["sock"].recv(65536 if rate is None else max(1, rate // 20))
            if not chunk:
                conn["end"] = "close_notify"
                if kind == "keep_open":
                    # Neither closed nor read: the connection stays until the client resets it.
                    self._await_reset(conn, 30.0)
                return
            if rate is not None:
                time.sleep(0.05)
            conn["heard"] = time.monotonic()
            buf += chunk
            out, pos = [], 0
            while len(buf) - pos >= 2 and len(buf) - pos >= 2 + buf[pos]:
                code, body = buf[pos + 1], buf[pos + 2 : pos + 2 + buf[pos]]
                pos += 2 + buf[pos]
                self._record(conn["id"], code, body)
                if code == 32 and kind == "close_on_stop":
                    # Closed as soon as STOP is read; with "reset", once more has come unread
                    # behind it (the close notification), which makes the close a reset.
                    if fault.get("reset"):
                        select.select([conn["sock"]], [], [], 5.0)
                        conn["sock"].setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    conn["end"] = "stop"
                    return
                out.append(self._reply(conn, code, body))
                answered += 1
                if stop_reading and answered >= int(fault["after_frames"]):
                    break
            buf = buf[pos:]
            try:
                if any(out):
                    self.send(conn, b"".join(out))
            except (OSError, ssl.SSLError) as e:
                # The client may already have sent more (its STOP) and closed: keep reading, so
                # that every frame it sent is recorded.
                self.peer.log.info("reply on connection %d failed: %s", conn["id"], e)

    def _ping(self, conn: dict) -> None:
        """PINGs a logged-in connection every `ping_interval` seconds until it ends."""
        while True:
            interval = self.ping_interval
            if not interval or conn["done"].wait(interval) or self.stop.is_set():
                return
            try:
                self.send(conn, frame(10, b"\x00"))
            except (OSError, ssl.SSLError, ValueError):
                return

    def _stop_reading(self, conn: dict, fault: dict) -> None:
        """Reads nothing more, with a small locked receive buffer: the client's writes fill the
        socket buffers and then wait. With "ping": S, a PING every S seconds meanwhile (the
        connection looks alive to a client that only reads). It ends when the client resets the
        connection, which a server notices without reading (its next send would fail); a close
        in good order is never seen, as its end waits behind bytes this server does not take."""
        conn["sock"].setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        interval = fault.get("ping")
        while not self._await_reset(conn, float(interval) if interval else None):
            if self.stop.is_set():
                return
            self.send(conn, frame(10, b"\x00"))

    def _await_reset(self, conn: dict, seconds: float | None) -> bool:
        """Waits up to `seconds` (None: until the server stops) for the connection to be reset,
        without reading from it; true once it is."""
        poller = select.poll()
        poller.register(conn["sock"].fileno(), select.POLLERR | select.POLLHUP)
        end = None if seconds is None else time.monotonic() + seconds
        while not self.stop.is_set():
            left = 0.2 if end is None else min(0.2, end - time.monotonic())
            if left <= 0:
                return False
            if poller.poll(left * 1000):
                with self.lock:
                    self.resets += 1
                return True
        return False

    def _claim_account(self, conn: dict, user: str) -> bool:
        """Marks `conn` as the logged-in connection of `user`; with one login per account, false
        while another logged-in connection of `user` is still open after the grace."""
        rule = self.one_login
        end = time.monotonic() + float(rule.get("grace", 0.2)) if rule is not None else 0.0
        while True:
            with self.lock:
                if rule is not None and rule.get("stale_after") is not None:
                    # A session that has been silent that long is freed, as a real server's
                    # time-out does: its connection is ended.
                    for c in self.conns:
                        if c is not conn and c.get("user") == user and \
                                time.monotonic() - c["heard"] >= float(rule["stale_after"]):
                            c.pop("user")
                            try:
                                c["sock"].shutdown(socket.SHUT_RDWR)
                            except OSError:
                                pass
                if rule is None or not any(c is not conn and c.get("user") == user for c in self.conns):
                    conn["user"] = user
                    return True
            if time.monotonic() >= end:
                with self.lock:
                    self.refused_logins += 1
                return False
            time.sleep(0.01)

    def _knows(self, contract: dict) -> bool:
        """Whether a subscribed contract is one the market holds (always without --market): a
        symbol listed for its kind, an option's expiration and strike listed and not expired,
        as the historical answers have them. A rate is not listed: any is taken."""
        kind = {"STOCK": "stock", "INDEX": "index", "OPTION": "option"}.get(contract["sec_type"])
        if self.peer.args.market is None or kind is None:
            return True
        return market.knows(self.peer.args.market, kind, contract["symbol"],
                            contract.get("expiration"), contract.get("strike", 0) / 1000.0)

    def _reply(self, conn: dict, code: int, body: bytes) -> bytes:
        """The answer to one client frame (nothing for most)."""
        if code in (21, 22, 23) and len(body) > 5:
            req = body[:4]
            with self.lock:
                cid = self.next_contract_id
                self.next_contract_id += 1
                result = self.result
            try:
                contract = parse_contract(body[4:])
            except (IndexError, UnicodeDecodeError, ValueError):
                contract = None  # a malformed contract is the client's business; echoed as sent
            if contract is not None and not self._knows(contract):
                # The service answers a contract it does not hold with the subscription's
                # error, and assigns it nothing.
                return frame(40, req + RESULT_ERROR.to_bytes(4, "big", signed=True))
            if contract is not None:
                with self.lock:
                    self.contracts[cid] = contract
                    result = self.refuse.get(contract["symbol"], result)
            out = b"" if result is None else frame(40, req + int(result).to_bytes(4, "big", signed=True))
            out += frame(20, cid.to_bytes(4, "big", signed=True) + body[4:])
            play = self.peer.args.play_on_subscribe
            if play and self.peer.args.market is not None:
                out += self._ticks(code, cid, play, seed=cid)[1]
            return out
        if code in (22, 23) and len(body) == 5:
            with self.lock:
                result = self.result
                if body[4] < 4:
                    result = self.refuse.get("full:" + ["STOCK", "OPTION", "INDEX", "RATE"][body[4]], result)
            return b"" if result is None else frame(40, body[:4] + int(result).to_bytes(4, "big", signed=True))
        return b""

    # --- control ops

    def latest(self) -> dict:
        with self.lock:
            if not self.conns:
                raise RuntimeError("no connection")
            return self.conns[-1]

    def op_configure(self, cmd: dict):
        if "accounts" in cmd:
            self.accounts = cmd["accounts"]
        if "login" in cmd:
            self.login = {**{"mode": "metadata", "permissions": "", "before": [], "delay": 0.0}, **cmd["login"]}
        if "result" in cmd:
            self.result = int(cmd["result"])
        if "refuse" in cmd:
            with self.lock:
                self.refuse = {str(k): None if v is None else int(v) for k, v in cmd["refuse"].items()}
        if "storm" in cmd:
            self.storm = cmd["storm"]
        if "socket_buffers" in cmd:
            self.socket_buffers = int(cmd["socket_buffers"]) if cmd["socket_buffers"] else None
        if "ping" in cmd:
            self.ping_interval = float(cmd["ping"]) if cmd["ping"] else None
        if "faults" in cmd:  # the faults for the next connections, in place of those queued
            with self.lock:
                self.faults = [dict(f) for f in cmd["faults"]]
        if "one_login_per_account" in cmd:
            # true, false, or {"grace": seconds, "stale_after": seconds}: with "stale_after", a
            # session whose connection has sent nothing for that long is freed at the next login
            rule = cmd["one_login_per_account"]
            with self.lock:
                self.one_login = (rule if isinstance(rule, dict) else {}) if rule else None
                self.refused_logins = 0
        return None

    def op_fault(self, cmd: dict):
        """{"kind": "drop"|"stall"|"stop_reading"|"slow_reading"|"close_on_stop"|"keep_open",
        "after_bytes": N, "pause": T, "connections": N, "now": bool, "ping": S, "after_frames": N,
        "rate": B, "reset": bool}. "slow_reading" reads B bytes a second after the login;
        "stop_reading" reads nothing after the login, or after answering N frames with
        "after_frames" (and sends a PING every S seconds with "ping"); "stall" without "pause"
        sends nothing more until the client resets the connection. Either ends once the
        connection is reset. "close_on_stop" closes the connection as soon as it has read STOP
        (with "reset", by a reset once more has come behind it); "keep_open" neither closes nor
        reads a connection once its close notification came. A connection with a fault gets no
        PINGs."""
        if cmd.get("now"):
            with self.lock:
                conns = list(self.conns)
            for c in conns:
                # Shut down first: a plain close leaves the session thread's pending read (and
                # the connection) alive.
                try:
                    c["sock"].shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c["sock"].close()
            return len(conns)
        spec = {k: v for k, v in cmd.items() if k not in ("op", "connections")}
        self.faults.extend(dict(spec) for _ in range(int(cmd.get("connections", 1))))
        return None

    def op_send(self, cmd: dict):
        conn = self.latest()
        data = b"".join(frame(f["code"], bytes.fromhex(f.get("payload", ""))) for f in cmd["frames"])
        if "raw" in cmd:
            data += bytes.fromhex(cmd["raw"])
        self.send(conn, data)
        return len(data)

    def op_corrupt(self, cmd: dict):
        """Sends one named corrupt-frame preset to the latest connection (see CORRUPT)."""
        name = cmd["preset"]
        if name not in CORRUPT:
            raise ValueError(f"unknown corrupt preset {name!r}; known: {sorted(CORRUPT)}")
        data = CORRUPT[name]
        conn = self.latest()
        self.send(conn, data)
        if name == "truncated":
            conn["sock"].shutdown(socket.SHUT_RDWR)
        return len(data)

    def op_sequence(self, cmd: dict):
        """Sends a seeded tick sequence for one contract id; returns and writes the absolute rows.
        Started with --market, the rows look like a market: those of the contract the id was
        assigned to (`market_rows`)."""
        kind, cid = int(cmd["code"]), int(cmd["contract_id"])
        rows, data = self._ticks(kind, cid, int(cmd.get("count", 20)), int(cmd.get("seed", 1)),
                                 bool(cmd.get("short_trades")), bool(cmd.get("shortcut")))
        if cmd.get("marker"):
            data = frame(kind, bytes([0xCE, 0x12, 0xD0])) + data
        out = self.peer.workdir / f"expected-{kind}-{cid}.json"
        out.write_text(json.dumps(rows))
        self.send(self.latest(), data)
        return {"rows": rows, "file": str(out)}

    def _ticks(self, kind: int, cid: int, count: int, seed: int, short: bool = False,
               shortcut: bool = False) -> tuple[list[list[int]], bytes]:
        """The rows of a seeded tick sequence for one contract id, and their frames."""
        if self.peer.args.market is None:
            rows = seeded_rows(kind, count, seed, short)
        else:
            with self.lock:
                contract = self.contracts.get(cid)
            with self.peer.busy():  # a stop waits (bounded) for the market's rows
                rows = market_rows(kind, count, self.peer.args.market, short, contract,
                                   sequence=seed)
        enc = DeltaEncoder()
        return rows, b"".join(frame(kind, enc.encode(kind, cid, r, shortcut=shortcut)) for r in rows)

    def op_burst(self, cmd: dict):
        """A slow-consumer burst: N ticks written as fast as the socket takes them."""
        enc = DeltaEncoder()
        cid = int(cmd.get("contract_id", 1))
        data = b"".join(frame(23, enc.encode(23, cid, [i, i, 20240102])) for i in range(int(cmd["count"])))
        self.send(self.latest(), data)
        return len(data)

    def op_blast(self, cmd: dict):
        data = Path(cmd["file"]).read_bytes()
        self.send(self.latest(), data)
        return len(data)

    def op_trickle(self, cmd: dict):
        """Writes the frames of a pre-built file at a fixed rate: `chunk` frames at a time, paced to
        `rate` frames per second on a monotonic schedule. Returns the frames written; with
        `"stamps": true`, {"frames": N, "chunk": C, "stamps": [...]}, the wall-clock nanoseconds
        (time.time_ns) at which each chunk's write began."""
        data = Path(cmd["file"]).read_bytes()
        bounds, pos = [], 0
        while pos < len(data):
            pos += 2 + data[pos]
            bounds.append(pos)
        rate, chunk = float(cmd["rate"]), max(1, int(cmd.get("chunk", 100)))
        conn, start, last, stamps = self.latest(), time.monotonic(), 0, []
        for i in range(chunk, len(bounds) + chunk, chunk):
            end = bounds[min(i, len(bounds)) - 1]
            due = start + min(i, len(bounds)) / rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            stamps.append(time.time_ns())
            self.send(conn, data[last:end])
            last = end
        if cmd.get("stamps"):
            return {"frames": len(bounds), "chunk": chunk, "stamps": stamps}
        return len(bounds)

    def op_frames(self, _cmd: dict):
        with self.lock:
            return list(self.recorded)

    def op_connections(self, _cmd: dict):
        with self.lock:
            return self.conn_counter

    def op_ends(self, _cmd: dict):
        """How the reads of each ended connection ended, by id (see `ends`)."""
        with self.lock:
            return {str(k): v for k, v in self.ends.items()}

    def op_resets(self, _cmd: dict):
        """How many connections that had stopped reading or stalled a send were reset by the
        client."""
        with self.lock:
            return self.resets

    def op_refused_logins(self, _cmd: dict):
        """How many logins the one-connection-per-account rule refused."""
        with self.lock:
            return self.refused_logins


def main() -> int:
    p = base_arguments("streaming stand-in")
    p.add_argument("--cert", choices=("valid", "expired"), default="valid")
    market.add_market_argument(p)
    p.add_argument("--play-on-subscribe", type=int, default=0, metavar="N",
                   help="with --market: send N ticks of the subscribed kind for each contract "
                        "right after assigning it (the README tour's live blocks)")
    args = p.parse_args()
    peer = Peer("strevo", args)
    server = Strevo(peer)
    port = server.listen()
    commands = {name[3:]: getattr(server, name) for name in dir(server) if name.startswith("op_")}

    def on_stop():
        server.stop.set()
        for s in server.socks:
            s.close()

    return serve(peer, {"port": port, "ca": str(server.cert_path), "spki_sha256": server.spki_sha256}, on_stop, commands)


if __name__ == "__main__":
    sys.exit(main())
