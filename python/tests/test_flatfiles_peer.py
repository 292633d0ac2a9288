"""The flat-file stand-in itself, driven by a plain ssl client: its key announcement and
certificate variants, the login and download exchange, the recorded client frames, the fault
switches, and its blob builder against an independent reading of the blob."""

import datetime
import hashlib
import json
import random
import socket
import ssl
import struct
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import pytest
from common import market
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from peers import PEERS
from waiting import scaled

HEADER = struct.Struct(">IHq")


@pytest.fixture(scope="module")
def flatfiles():
    from peers import PeerProcess

    with PeerProcess("flatfiles/server.py") as p:
        yield p


@pytest.fixture(autouse=True)
def fresh(flatfiles):
    flatfiles.command("reset")


class Client:
    def __init__(self, peer, tls: bool = True):
        raw = socket.create_connection(("localhost", peer.port), timeout=10)
        if not tls:
            self.sock = raw
            return
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # the test compares the key itself
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")

    def leaf(self) -> x509.Certificate:
        return x509.load_der_x509_certificate(self.sock.getpeercert(binary_form=True))

    def spki_sha256(self) -> str:
        spki = self.leaf().public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
        )
        return hashlib.sha256(spki).hexdigest()

    def send(self, code: int, fid: int, payload: bytes = b"") -> None:
        self.sock.sendall(HEADER.pack(len(payload), code, fid) + payload)

    def read(self):
        head = self._exact(HEADER.size)
        if head is None:
            return None
        length, code, fid = HEADER.unpack(head)
        body = self._exact(length) if length else b""
        return None if body is None else (code, fid, body)

    def _exact(self, n: int):
        out = b""
        while len(out) < n:
            try:
                chunk = self.sock.recv(n - len(out))
            except (ConnectionError, ssl.SSLError, socket.timeout):
                return None
            if not chunk:
                return None
            out += chunk
        return out

    def login(self) -> list:
        self.send(0, -1, b"\x00\x00\x02abpw")
        self.send(5, -1, b"\x00\x00\x00\x02{}")
        return [self.read(), self.read()]

    def request(self, fid: int) -> None:
        self.send(217, fid, f"MSG_CODE=217&id={fid}&start_date=20240315&REQ=101&SEC=OPTION".encode())


def download(peer, script=None, fid=7):
    if script is not None:
        peer.command("script", scripts=[script])
    c = Client(peer)
    c.login()
    c.request(fid)
    frames = []
    while (f := c.read()) is not None:
        frames.append(f)
        if f[0] == 218:
            break
    return frames


SPEC = {
    "sec": "OPTION",
    "columns": [1, 4, 103, 132],
    "entries": [
        {"root": "SPY", "expiration": 20240419, "right": "C", "strike": 500000,
         "rows": [[34200000, 8, 15025, 10], [34200000, 8, 15025, 10], [34200500, 8, 14990, -3]]},
        {"root": "QQQ", "expiration": 20240419, "right": "P", "strike": 400000, "rows": [[1, 1, 1, 0]]},
    ],
}


def test_key_and_certificate_variants(flatfiles):
    c = Client(flatfiles)
    assert c.spki_sha256() == flatfiles.info["spki_sha256"]
    assert c.leaf().issuer != c.leaf().subject  # signed by the peer's CA
    for cert, same_key in (("expired", True), ("self-signed", True), ("other-key", False)):
        flatfiles.command("script", scripts=[{"cert": cert}])
        v = Client(flatfiles)
        assert (v.spki_sha256() == flatfiles.info["spki_sha256"]) == same_key, cert
        if cert == "expired":
            assert v.leaf().not_valid_after_utc < datetime.datetime.now(datetime.timezone.utc)
        if cert == "self-signed":
            assert v.leaf().issuer == v.leaf().subject


def test_login_download_and_recorded_frames(flatfiles):
    built = flatfiles.command("blob", spec=SPEC)
    blob = open(built["path"], "rb").read()
    assert built["size"] == len(blob)
    frames = download(flatfiles, {"chunk_size": 10, "before": [{"code": 100, "id": "foreign"}]})
    assert frames[0] == (100, 7 + 1000, b"")
    chunks = [f for f in frames if f[0] == 217]
    assert all(f[1] == 7 and len(f[2]) <= 10 for f in chunks)
    assert b"".join(f[2] for f in chunks) == blob
    assert frames[-1][:2] == (218, 7)
    recorded = [f for f in flatfiles.command("frames") if "code" in f]
    assert [(f["code"], f["id"]) for f in recorded] == [(0, -1), (5, -1), (217, 7)]
    assert bytes.fromhex(recorded[0]["payload"]) == b"\x00\x00\x02abpw"


def test_login_scripts(flatfiles):
    flatfiles.command("script", scripts=[{"login": [{"code": 100}, {"code": 102, "payload": "0006"}],
                                          "end_login": True}])
    c = Client(flatfiles)
    assert c.login() == [(100, -1, b""), (102, -1, b"\x00\x06")]
    try:
        c.sock.unwrap()  # sends the close notification; the stand-in does not answer it
    except (ssl.SSLError, OSError):
        pass
    c.sock.close()
    for _ in range(100):
        if any(f.get("event") == "close_notify" for f in flatfiles.command("frames")):
            break
        time.sleep(0.05)
    assert any(f.get("event") == "close_notify" for f in flatfiles.command("frames"))


def test_fault_switches(flatfiles):
    flatfiles.command("blob", spec=SPEC)
    # Cut after two chunks, with and without close notification.
    for notify in (False, True):
        frames = download(flatfiles, {"chunk_size": 5, "close_after_chunks": 2, "close_notify": notify})
        assert [f[0] for f in frames] == [217, 217]
    # Refusal, then a silent peer.
    flatfiles.command("script", scripts=[{"refuse": True}, {"silent": "login"}])
    with pytest.raises((ConnectionError, ssl.SSLError, OSError)):
        Client(flatfiles).login()
    c = Client(flatfiles)
    c.sock.settimeout(0.3)
    assert c.login() == [None, None]
    # Answers before the chunks: rejection, foreign id, unknown code, an oversize header.
    flatfiles.command("script", scripts=[{"before": [{"code": 101, "text": "no"}, {"code": 217, "id": 9, "text": "x"},
                                                      {"code": 999}]}])
    c = Client(flatfiles)
    c.login()
    c.request(7)
    assert [c.read() for _ in range(3)] == [(101, 7, b"no"), (217, 9, b"x"), (999, 7, b"")]
    flatfiles.command("script", scripts=[{"before": [{"code": 217, "length": 67108865}]}])
    c = Client(flatfiles)
    c.login()
    c.request(3)
    head = c._exact(HEADER.size)
    assert HEADER.unpack(head) == (67108865, 217, 3)
    assert flatfiles.command("connections") >= 5


def test_blob_builder_matches_an_independent_reading(flatfiles):
    from flatfiles import blob as blobs

    data = blobs.build(SPEC)
    n = struct.unpack(">i", data[:4])[0]
    codes = list(struct.unpack(f">{n}i", data[4 : 4 + 4 * n]))
    ilen, dlen = struct.unpack(">qq", data[4 + 4 * n : 20 + 4 * n])
    assert codes == SPEC["columns"] and len(data) == 20 + 4 * n + ilen + dlen
    rows = blobs.expected_rows(SPEC)
    assert rows[0]["fields"] == [["ms_of_day", "int", 34200000], ["bid", "price", 150.25], ["size", "int", 10]]
    assert rows[2]["fields"][1] == ["bid", "price", 149.9]
    assert rows[3]["fields"][1] == ["bid", "price", 1e-9]
    assert blobs.expected_csv(SPEC).splitlines()[0] == "symbol,expiration,strike,right,ms_of_day,bid,size"
    assert blobs.expected_csv(SPEC).splitlines()[4] == "QQQ,20240419,400000,P,1,0.000000001,0"
    assert blobs.expected_jsonl(SPEC).splitlines()[3] == (
        '{"bid":1e-9,"expiration":20240419,"ms_of_day":1,"right":"P","size":0,"strike":400000,"symbol":"QQQ"}'
    )
    # An unchanged row still carries one field, or a reader would skip it.
    block = blobs.encode_block([[5, 100], [5, 100]])
    assert block == blobs.fit_row([5, 100]) + blobs.fit_row([0])


def _market_peer():
    """A flat-file stand-in in market mode, its stderr kept apart, and its address."""
    proc = subprocess.Popen(
        [sys.executable, str(PEERS / "flatfiles" / "server.py"), "--control", "stdio",
         "--market", "1", "--log-level", "WARNING", "--lifetime", "600"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        bufsize=1, process_group=0)
    return proc, SimpleNamespace(port=json.loads(proc.stdout.readline())["port"])


@pytest.mark.heavy
@pytest.mark.timeout(900)
def test_a_stop_during_a_pull_ends_the_process_quietly():
    """The stand-in stopped (its control input closed, as a Ctrl-C of the demo has it) while it
    makes the day a pull asked for: the process ends with status 0 and writes nothing on stderr,
    at whatever moment of the making the stop lands."""

    def pulled(day: str) -> float:
        """Seconds from the request to the first chunk of a day (the demo's: the first rows of
        a few contracts, mostly the making of their markets), in a peer of its own."""
        proc, port = _market_peer()
        c = Client(port)
        c.sock.settimeout(scaled(60))
        c.login()
        start = time.monotonic()
        c.send(217, 1, f"MSG_CODE=217&id=1&start_date={day}&REQ=101&SEC=OPTION".encode())
        assert c.read()[0] == 217
        took = time.monotonic() - start
        proc.stdin.close()
        assert proc.wait(timeout=scaled(30)) == 0 and proc.stderr.read() == ""
        return took

    making = pulled("20240314")
    days = market.trading_days(20240102, 20240131)

    def stop_during_a_pull(k: int):
        proc, port = _market_peer()
        c = Client(port)
        c.login()
        c.send(217, 1, f"MSG_CODE=217&id=1&start_date={days[k % len(days)]}&REQ=101&SEC=OPTION"
               .encode())
        time.sleep(random.Random(k).uniform(0.0, 1.2 * making))
        proc.stdin.close()
        status = proc.wait(timeout=scaled(60))
        return status, proc.stderr.read()

    with ThreadPoolExecutor(5) as pool:
        ends = list(pool.map(stop_during_a_pull, range(50)))
    assert [e for e in ends if e != (0, "")] == []
