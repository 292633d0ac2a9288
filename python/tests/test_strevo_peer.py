"""The streaming stand-in itself, driven by a plain ssl client: its key announcement, the login
modes, subscription replies, recorded client frames and the fault switches."""

import hashlib
import socket
import ssl

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization


@pytest.fixture(scope="module")
def strevo():
    from peers import PeerProcess

    with PeerProcess("strevo/server.py") as p:
        yield p


def frame(code: int, payload: bytes = b"") -> bytes:
    return bytes([len(payload), code]) + payload


def login_payload(user: str, password: str) -> bytes:
    u = user.encode()
    return b"\x00" + len(u).to_bytes(2, "big") + u + password.encode()


class Client:
    def __init__(self, peer):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # the test compares the key itself
        raw = socket.create_connection(("localhost", peer.port), timeout=10)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")

    def spki_sha256(self) -> str:
        cert = x509.load_der_x509_certificate(self.sock.getpeercert(binary_form=True))
        spki = cert.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
        )
        return hashlib.sha256(spki).hexdigest()

    def send(self, code: int, payload: bytes = b"") -> None:
        self.sock.sendall(frame(code, payload))

    def read(self) -> tuple[int, bytes] | None:
        head = self._exact(2)
        if head is None:
            return None
        body = self._exact(head[0]) if head[0] else b""
        return None if body is None else (head[1], body)

    def _exact(self, n: int) -> bytes | None:
        out = b""
        while len(out) < n:
            try:
                chunk = self.sock.recv(n - len(out))
            except (ConnectionError, ssl.SSLError):
                return None
            if not chunk:
                return None
            out += chunk
        return out

    def close(self) -> None:
        self.sock.close()


@pytest.fixture
def server(strevo):
    strevo.command("configure", accounts=None, login={"mode": "metadata"}, result=0, storm=None)
    return strevo


def test_key_announcement_login_subscription_and_recorded_frames(server):
    c = Client(server)
    assert c.spki_sha256() == server.info["spki_sha256"]
    c.send(0, login_payload("user@example.com", "secret"))
    assert c.read() == (3, b"")  # METADATA with no permissions

    contract = bytes.fromhex("0a0353505901")  # opaque to the stand-in: echoed in CONTRACT
    c.send(21, (7).to_bytes(4, "big") + contract)
    assert c.read() == (40, (7).to_bytes(4, "big") + (0).to_bytes(4, "big"))
    code, body = c.read()
    assert code == 20 and body[4:] == contract

    rows = server.command("sequence", code=23, contract_id=1, count=5, seed=3)["rows"]
    assert len(rows) == 5
    got = [c.read() for _ in rows]
    assert all(g is not None and g[0] == 23 for g in got)
    c.close()

    frames = server.command("frames")
    assert [f["code"] for f in frames[-2:]] == [0, 21]
    assert bytes.fromhex(frames[-2]["payload"]) == login_payload("user@example.com", "secret")


@pytest.mark.parametrize(
    "configure, expect",
    [
        ({"accounts": {"user@example.com": "other"}}, (12, b"\x00\x00")),
        ({"login": {"mode": "disconnect", "reason": 12}}, (12, b"\x00\x0c")),
        ({"login": {"mode": "error", "text": "nope"}}, (11, b"nope")),
        ({"login": {"mode": "close"}}, None),
        ({"storm": {"refuse": 10}}, (12, b"\x00\x0a")),
    ],
)
def test_login_modes(server, configure, expect):
    server.command("configure", **configure)
    c = Client(server)
    c.send(0, login_payload("user@example.com", "secret"))
    assert c.read() == expect
    c.close()


def test_subscription_result_and_drop_switches(server):
    server.command("configure", result=2)
    c = Client(server)
    c.send(0, login_payload("u", "p"))
    assert c.read()[0] == 3
    c.send(22, (9).to_bytes(4, "big") + b"\x01")  # a full-stream request: REQ_RESPONSE only
    assert c.read() == (40, (9).to_bytes(4, "big") + (2).to_bytes(4, "big"))
    assert server.command("fault", now=True) == 1
    assert c.read() is None
    c.close()

    before = server.command("connections")
    server.command("fault", kind="drop", after_bytes=1)
    c = Client(server)
    c.send(0, login_payload("u", "p"))
    assert c.read() is None  # one byte of METADATA, then the close
    c.close()
    assert server.command("connections") == before + 1
