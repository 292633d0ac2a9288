"""Stand-in of the flat-file server: TLS with a pinned key, the login exchange, the FLAT_FILE
request and the framed blob, with per-connection scripts and fault switches. Every frame a
client sends is recorded.

Frames: a 14-byte big-endian header (u32 payload length, u16 code, i64 id), then the payload.
Login: the client sends code 0 (credentials) and code 5 (version); the server answers with the
script's login frames (default: 3 with a bundle, then 1). Request: code 217 with
"MSG_CODE=217&id=..&start_date=..&REQ=..&SEC=..&rth=true&ivl=0". Download: the blob in code 217
chunks carrying the request id, then 218.

Announcement: {"port", "spki_sha256", "ca"}. The certificate (key: the announced one) is signed
by the peer's CA; scripts may pick another: "expired" and "self-signed" carry the same key,
"other-key" a different one.

Control commands:
  script   {"scripts": [S, ...]}   scripts for the next connections, in order
  default  {"script": S}           script for connections once the list is used up
  blob     {"spec": ..., "file": name?}  builds the blob that downloads serve (blob.py); answers
           {"path", "size", "rows", "csv", "jsonl"}; the blob is also written to workdir/name.
           With --market a generated spec is made for each request's date, security type and
           data type instead, with that type's columns (blob.py's DAY_COLUMNS; what the answer
           describes is the spec's "date", default 20240315, and "req", default QUOTE); a
           request for a day without trading (common/trading_calendar.py), or for one whose
           session is not over by the stand-ins' clock (common/market.py's `clock`), is then
           refused with a code 101 frame, as the historical stand-in answers it NotFound
  serve_file {"path"}              serves the bytes of a file as the blob
  frames                           the recorded client frames [{"conn", "code", "id", "payload"}]
                                   and events [{"conn", "event": "eof"|"close_notify"}]
  connections                      number of connections accepted
  reset                            forgets scripts, recorded frames and the connection count

A script S (every key optional):
  refuse: true                 close the TCP connection at once
  silent: "tcp"|"login"|"download"   stop answering at that point (the connection stays open)
  cert: "ca"|"expired"|"self-signed"|"other-key"
  tls_1_1: true                offer TLS 1.1 only (with the "ca" certificate)
  big_chain: true              send the "ca" certificate with 13 filler certificates of 15 KB
                               each, a chain larger than a client takes
  login: [F, ...]              frames after the client's two login frames
  end_login: true              after the login frames, wait for the client to close
  close_after_login: true      after the login frames, close the connection
  before: [F, ...]             frames after the request, before the chunks
  chunk_size: n                bytes per chunk (default 65536)
  chunk_delay_ms: n            a pause before each chunk (a slow pull)
  close_after_chunks: n        end the connection after n chunks ...
  close_notify: bool           ... with (true) or without (default) a TLS close notification
  after: [F, ...]              frames after the chunks (default [{"code": 218}])
A frame F: {"code": c, "id": n|"req"|"foreign" (default "req", -1 in login), "payload": hex,
"text": str, "length": announced length when it should differ from the payload's}.
"""

from __future__ import annotations

import datetime
import hashlib
import json
import socket
import ssl
import struct
import sys
import threading
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from common import market, trading_calendar  # noqa: E402
from common.peer import Peer, base_arguments, serve  # noqa: E402
from common.tls import write_big_chain  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import blob as blobs  # noqa: E402

HEADER = struct.Struct(">IHq")
# What a download serves in the market mode before any "blob" command.
MARKET_DAY = {"sec": "OPTION", "kind": "quote", "contracts": 4, "rows": 10}
DEFAULT_LOGIN = [{"code": 3, "text": "stand-in bundle"}, {"code": 1, "payload": "00"}]


def _spki_sha256(key) -> str:
    der = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(der).hexdigest()


class FlatFiles:
    def __init__(self, peer: Peer):
        self.peer = peer
        self.lock = threading.Lock()
        self.scripts: list[dict] = []
        self.default: dict = {}
        self.recorded: list[dict] = []
        self.conn_count = 0
        self.blob = b""
        # --market: the generated day, made for each request (until a "blob" command says else)
        self.market_spec: dict | None = None if peer.args.market is None else dict(MARKET_DAY)
        self.market_blobs: dict[tuple[str, str, str], bytes] = {}
        self.stop = threading.Event()
        self._make_contexts()

    def _make_contexts(self) -> None:
        tls = self.peer.tls()
        key = serialization.load_pem_private_key(tls.key_pem, password=None)
        self.spki_sha256 = _spki_sha256(key)
        self.ca_path = tls.ca_path
        d = self.peer.workdir / "flatfiles"
        d.mkdir(parents=True, exist_ok=True)
        self.contexts = {"ca": self._context(tls.cert_path, tls.key_path)}
        now = datetime.datetime.now(datetime.timezone.utc)
        for variant, k, before, after in (
            ("expired", key, now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)),
            ("self-signed", key, now - datetime.timedelta(days=1), now + datetime.timedelta(days=2)),
            ("other-key", ec.generate_private_key(ec.SECP256R1()), now - datetime.timedelta(days=1),
             now + datetime.timedelta(days=2)),
        ):
            name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
            cert = (
                x509.CertificateBuilder()
                .subject_name(name)
                .issuer_name(name)
                .public_key(k.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(before)
                .not_valid_after(after)
                .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
                .sign(k, hashes.SHA256())
            )
            cp, kp = d / f"{variant}.pem", d / f"{variant}.key"
            cp.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
            kp.write_bytes(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
            self.contexts[variant] = self._context(cp, kp)
        self.big_chain = self._context(write_big_chain(tls, d / "big-chain.pem"), tls.key_path)
        self.tls_1_1 = self._context(tls.cert_path, tls.key_path)
        self.tls_1_1.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():  # TLS 1.1 is deprecated: the point of the switch
            warnings.simplefilter("ignore", DeprecationWarning)
            self.tls_1_1.minimum_version = self.tls_1_1.maximum_version = ssl.TLSVersion.TLSv1_1

    @staticmethod
    def _context(cert: Path, key: Path) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        return ctx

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
            s.listen(64)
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

    # --- one connection -----------------------------------------------------------------------

    def _record(self, item: dict) -> None:
        with self.lock:
            self.recorded.append(item)

    @staticmethod
    def _read_exact(s, n: int) -> bytes | None:
        buf = bytearray()
        while len(buf) < n:
            part = s.recv(n - len(buf))
            if not part:
                return None
            buf += part
        return bytes(buf)

    def _read_frame(self, s, cid: int) -> tuple[int, int, bytes] | None:
        head = self._read_exact(s, HEADER.size)
        if head is None:
            self._record({"conn": cid, "event": "eof"})
            return None
        length, code, fid = HEADER.unpack(head)
        payload = self._read_exact(s, length) if length else b""
        if payload is None:
            return None
        self._record({"conn": cid, "code": code, "id": fid, "payload": payload.hex()})
        return code, fid, payload

    @staticmethod
    def _frame(f: dict, req_id: int, default_id) -> bytes:
        payload = bytes.fromhex(f["payload"]) if "payload" in f else f.get("text", "").encode()
        fid = f.get("id", default_id)
        if fid == "req":
            fid = req_id
        elif fid == "foreign":
            fid = req_id + 1000
        return HEADER.pack(f.get("length", len(payload)), f["code"], fid) + payload

    def _hold(self, s, cid: int) -> None:
        """Answers nothing; reads (and drops) whatever comes until the client goes."""
        self._await_close(s, cid)

    def _serve(self, raw: socket.socket) -> None:
        with self.lock:
            self.conn_count += 1
            cid = self.conn_count
            script = self.scripts.pop(0) if self.scripts else dict(self.default)
        try:
            if script.get("refuse"):
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                raw.close()
                return
            if script.get("silent") == "tcp":
                self._hold(raw, cid)
                raw.close()
                return
            raw.settimeout(self.peer.args.lifetime)
            context = (
                self.tls_1_1
                if script.get("tls_1_1")
                else self.big_chain
                if script.get("big_chain")
                else self.contexts[script.get("cert", "ca")]
            )
            tls = context.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
        except (ssl.SSLError, OSError) as e:
            self.peer.log.info("connection %d: handshake failed: %s", cid, e)
            raw.close()
            return
        try:
            self._session(tls, cid, script)
        except (OSError, ssl.SSLError, ValueError) as e:
            self.peer.log.info("connection %d ended: %s", cid, e)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def _session(self, tls, cid: int, script: dict) -> None:
        for _ in range(2):
            if self._read_frame(tls, cid) is None:
                return
        if script.get("silent") == "login":
            self._hold(tls, cid)
            return
        for f in script.get("login", DEFAULT_LOGIN):
            tls.sendall(self._frame(f, 0, -1))
        if script.get("close_after_login"):
            return
        if script.get("end_login"):
            self._await_close(tls, cid)
            return
        req = self._read_frame(tls, cid)
        if req is None:
            return
        req_id = req[1]
        if script.get("silent") == "download":
            self._hold(tls, cid)
            return
        for f in script.get("before", []):
            tls.sendall(self._frame(f, req_id, "req"))
        with self.peer.busy():  # a stop waits (bounded) for the day being made
            data = self._blob_for(req[2])
        if isinstance(data, str):  # no file for that day
            tls.sendall(self._frame({"code": 101, "text": data}, req_id, "req"))
            self._await_close(tls, cid)
            return
        size = script.get("chunk_size", 65536)
        delay = script.get("chunk_delay_ms", 0) / 1000
        limit = script.get("close_after_chunks")
        sent = 0
        for off in range(0, len(data), size):
            if limit is not None and sent >= limit:
                break
            if delay and self.stop.wait(delay):
                return
            part = data[off : off + size]
            tls.sendall(HEADER.pack(len(part), 217, req_id) + part)
            sent += 1
        if limit is not None:
            if script.get("close_notify"):
                tls.unwrap().close()
            else:
                tls.close()
            return
        for f in script.get("after", [{"code": 218}]):
            tls.sendall(self._frame(f, req_id, "req"))
        self._await_close(tls, cid)

    def _blob_for(self, request: bytes) -> bytes | str:
        """The blob a download serves: the one made by the last "blob" command, or with --market
        and a generated spec, that day made for the request's own date, security type and data
        type; for a day without trading, one that has not come (or no calendar day, or a data
        type the service does not keep) the text of the refusal instead."""
        with self.lock:
            spec, data = self.market_spec, self.blob
        if spec is None:
            return data
        fields = dict(p.partition("=")[::2] for p in request.decode(errors="replace").split("&"))
        req = fields.get("REQ", spec.get("req", "QUOTE"))
        if blobs.req_type(req) is None:
            return f"no flat file of request type {req}"
        key = (fields.get("start_date", ""), fields.get("SEC", spec.get("sec", "OPTION")),
               blobs.req_type(req))
        with self.lock:
            if key in self.market_blobs:
                return self.market_blobs[key]
        day = key[0] if len(key[0]) == 8 and key[0].isdigit() else None
        if day is not None:
            try:
                trading = trading_calendar.is_trading_day(day)
            except ValueError:
                return f"no flat file for {day}: not a calendar date"
            if not trading:
                return f"no flat file for {day}: the exchange did not trade that day"
            if int(day) > market.today():
                return f"no flat file for {day}: that day has not come"
            if not market.day_is_over(int(day)):
                return f"no flat file for {day}: its session is not over"
            if not market.days_that_came([int(day)]):
                return f"no flat file for {day}: the market's data begins on " \
                       f"{market.yyyymmdd(market.FIRST_DAY)}"
        data = blobs.build(blobs.generate_market(spec, self.peer.args.market, day, *key[1:]))
        with self.lock:
            self.market_blobs[key] = data
        return data

    def _await_close(self, s, cid: int) -> None:
        """Reads until the client goes. On TLS a close notification reads as the end of the data
        ("close_notify"); a connection cut without one fails the read ("eof")."""
        try:
            while s.recv(65536):
                pass
            tls = isinstance(s, ssl.SSLSocket)
            self._record({"conn": cid, "event": "close_notify" if tls else "eof"})
        except (OSError, ssl.SSLError):
            self._record({"conn": cid, "event": "eof"})

    # --- control ------------------------------------------------------------------------------

    def op_script(self, cmd: dict):
        with self.lock:
            self.scripts = list(cmd.get("scripts", []))
        return len(self.scripts)

    def op_default(self, cmd: dict):
        with self.lock:
            self.default = dict(cmd.get("script", {}))
        return None

    def op_blob(self, cmd: dict):
        spec = cmd["spec"]
        market_spec = None
        if "generate" in spec and self.peer.args.market is not None:
            market_spec = dict(spec["generate"])
            spec = blobs.generate_market(market_spec, self.peer.args.market)
        elif "generate" in spec:
            spec = blobs.generate(spec["generate"])
        data = blobs.build(spec)
        path = self.peer.workdir / cmd.get("file", "blob.raw")
        path.write_bytes(data)
        with self.lock:
            self.blob = data
            self.market_spec = market_spec
            self.market_blobs = {}
        return {"path": str(path), "size": len(data), "rows": blobs.expected_rows(spec),
                "csv": blobs.expected_csv(spec), "jsonl": blobs.expected_jsonl(spec)}

    def op_serve_file(self, cmd: dict):
        data = Path(cmd["path"]).read_bytes()
        with self.lock:
            self.blob = data
            self.market_spec = None
        return len(data)

    def op_frames(self, _cmd: dict):
        with self.lock:
            return list(self.recorded)

    def op_connections(self, _cmd: dict):
        with self.lock:
            return self.conn_count

    def op_reset(self, _cmd: dict):
        with self.lock:
            self.scripts = []
            self.default = {}
            self.recorded = []
            self.conn_count = 0
        return None


def main() -> int:
    p = base_arguments("flat-file stand-in")
    market.add_market_argument(p)
    args = p.parse_args()
    peer = Peer("flatfiles", args)
    server = FlatFiles(peer)
    port = server.listen()
    commands = {name[3:]: getattr(server, name) for name in dir(server) if name.startswith("op_")}

    def on_stop():
        server.stop.set()
        for s in server.socks:
            s.close()

    info = {"port": port, "ca": str(server.ca_path), "spki_sha256": server.spki_sha256}
    return serve(peer, info, on_stop, commands)


if __name__ == "__main__":
    sys.exit(main())
