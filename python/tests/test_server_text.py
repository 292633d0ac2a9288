"""Hostile servers that echo what the client holds: the password, the access key and the
historical session id, each in every encoding a server or a proxy might put on it, sent through
every path that quotes a server's text. No form of any of them may show in an exception's text or
repr, in its cause chain, in an event, or in a log record down to the lowest level."""

import base64
import gc
import html
import json
import logging
import quopri
import struct
import tempfile
import urllib.parse
from pathlib import Path

import pytest

import quotarch
from quotarch import Config, Credentials, QuotarchClient
from waiting import Sink, wait_for

ACCESS_KEY = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f"
# Outside Latin-1, so that its UTF-16 forms carry no run of zero high bytes; a blank and a plus
# for the form encoding, an ampersand and a quote for the page escapes.
PASSWORD = "Пароль q+7/x&y\""
CREDS = Credentials("user@example.com", PASSWORD)
# Inside Latin-1: its UTF-16 has bytes from 0x80 on, which a server that reads the UTF-16 as
# Latin-1 sends as two bytes each in UTF-8. Known to the screen while it lives, as every
# password is.
LATIN1_PASSWORD = "w\u00f6rd-\u00e9t\u00e9 42"
LATIN1_CREDS = Credentials("other@example.com", LATIN1_PASSWORD)
# Cyrillic whose UTF-8 holds the bytes cp1252 leaves unassigned (in с, я, А, Н) and the one
# cp1251 does (in И): a decoder that replaces or drops them still echoes the rest.
HOLES_PASSWORD = "сяАНИ-ключ 7"
HOLES_CREDS = Credentials("third@example.com", HOLES_PASSWORD)
# Outside ASCII with a quote and a backslash: the login's JSON escapes them, so its escaped form
# is a form of its own, neither the password nor ASCII.
QUOTED_PASSWORDS = ["сяАНИ\"кл\\юч", "密码\"键盘\\秘密"]
QUOTED_CREDS = [Credentials(f"q{i}@example.com", p) for i, p in enumerate(QUOTED_PASSWORDS)]
EMAIL = "carol.white@example.com"
EMAIL_CREDS = Credentials(EMAIL, "an-other-password-5")
DAY = "20240315"


def b64(data: bytes) -> bytes:
    return base64.b64encode(data)


# Each reading: the secret's text -> the bytes a server sends.
READINGS = {
    "raw": lambda s: s.encode(),
    "JSON string": lambda s: json.dumps({"echo": s}, ensure_ascii=False).encode(),
    "JSON \\u escapes": lambda s: json.dumps({"echo": s}).encode(),
    "HTML entities": lambda s: html.escape(s).encode(),
    "HTML numeric references": lambda s: "".join(f"&#{ord(c)};" for c in s).encode(),
    "bytes repr": lambda s: repr(s.encode()).encode(),
    "quoted-printable": lambda s: quopri.encodestring(s.encode()),
    "URL": lambda s: urllib.parse.quote(s, safe="").encode(),
    "URL twice": lambda s: urllib.parse.quote(urllib.parse.quote(s, safe=""), safe="").encode(),
    "form": lambda s: urllib.parse.quote_plus(s).encode(),
    "base64": lambda s: b64(s.encode()),
    "base64 twice": lambda s: b64(b64(s.encode())),
    "base64 three times": lambda s: b64(b64(b64(s.encode()))),
    "MIME base64": lambda s: base64.encodebytes(("password=" + s).encode()),
    "UTF-16LE": lambda s: s.encode("utf-16-le"),
    "UTF-16BE": lambda s: s.encode("utf-16-be"),
    # A UTF-16 page has no run of Latin-1 around a Cyrillic text's cp1251 reading (Cyrillic again).
    "read as cp1251 with its hole replaced, in UTF-16LE":
        lambda s: s.encode().decode("cp1251", errors="replace").encode("utf-16-le"),
    "read as cp1251 with its hole replaced, in a Russian UTF-16BE page":
        lambda s: ("Ошибка входа: пароль " + s.encode().decode("cp1251", errors="replace")
                   + " неверен").encode("utf-16-be"),
}



def utf16(s: str, order: str) -> bytes:
    return s.encode("utf-16-" + order)


def misread(s: str, codec: str) -> bytes:
    """The UTF-8 of `s` read in a single-byte code page and sent as UTF-8 (bytes that cp1252
    leaves unassigned read as Latin-1 reads them)."""
    return "".join(bytes([b]).decode(codec, errors="ignore") or chr(b) for b in s.encode()).encode()


def latin1_bytes(s: str):
    """The Latin-1 bytes of `s`; None when a character has none."""
    try:
        return s.encode("latin-1")
    except UnicodeEncodeError:
        return None


# Readings made of several steps, UTF-16 among them in either place, of every secret; and the
# forms of a server that misread the request's UTF-8 in a single-byte code page.
COMPOSED = {
    "UTF-16LE, URL-escaped": lambda s: urllib.parse.quote(utf16(s, "le"), safe="").encode(),
    "UTF-16BE, quoted-printable": lambda s: quopri.encodestring(utf16(s, "be")),
    "UTF-16LE as a bytes repr": lambda s: repr(utf16(s, "le")).encode(),
    "UTF-16BE as JSON \\u escapes": lambda s: json.dumps(utf16(s, "be").decode("latin-1")).encode(),
    "UTF-16LE as HTML numeric references": lambda s: "".join(f"&#{b};" for b in utf16(s, "le")).encode(),
    "UTF-16LE read as Latin-1, sent as UTF-8": lambda s: utf16(s, "le").decode("latin-1").encode(),
    "UTF-16BE read as Latin-1, sent as UTF-8": lambda s: utf16(s, "be").decode("latin-1").encode(),
    "HTML-escaped, then UTF-16LE": lambda s: utf16(html.escape(s), "le"),
    "UTF-16LE in base64, URL-escaped": lambda s: urllib.parse.quote(b64(utf16(s, "le"))).encode(),
    "UTF-8 read as Latin-1, sent as UTF-8": lambda s: misread(s, "latin-1"),
    "UTF-8 read as cp1252, sent as UTF-8": lambda s: misread(s, "cp1252"),
    "UTF-8 read as cp1252 with its holes replaced, sent as UTF-8":
        lambda s: s.encode().decode("cp1252", errors="replace").encode(),
    "UTF-8 read as Latin-1 twice, sent as UTF-8":
        lambda s: s.encode().decode("latin-1").encode().decode("latin-1").encode(),
    "UTF-8 read as cp1251 with its hole replaced, sent as UTF-8":
        lambda s: s.encode().decode("cp1251", errors="replace").encode(),
    "UTF-8 read as Latin-1, sent as UTF-8, URL-escaped":
        lambda s: urllib.parse.quote(misread(s, "latin-1"), safe="").encode(),
    "Latin-1 bytes": latin1_bytes,
    "Latin-1 bytes, URL-escaped":
        lambda s: latin1_bytes(s) and urllib.parse.quote(latin1_bytes(s), safe="").encode(),
}


@pytest.fixture(scope="module")
def peers():
    """The stand-ins of every path. What earlier tests of the process left in reference cycles is
    collected first, here on the test's own thread: the first thing each stand-in's reader thread
    does (an Event.set) may run the collector, and an iterator bound to this thread among that
    garbage would then be dropped on the reader thread."""
    from peers import PeerProcess, environment

    gc.collect()
    galdor = PeerProcess("galdor/server.py", "--access-key", ACCESS_KEY)
    hadrim = PeerProcess("hadrim/server.py", "--tls")
    strevo = PeerProcess("strevo/server.py")
    flat = PeerProcess("flatfiles/server.py")
    rest = PeerProcess("rest/server.py")
    env = dict(SSL_CERT_FILE=str(galdor.ca), VANTREL_GALDOR_ACCESS_KEY=ACCESS_KEY,
               VANTREL_HADRIM_CA_FILE=str(hadrim.ca),
               VANTREL_STREVO_PIN="localhost=" + strevo.info["spki_sha256"],
               VANTREL_STREVO_HOST="localhost", VANTREL_STREVO_PORT=str(strevo.port),
               VANTREL_FLATFILES_PIN=f"localhost={flat.info['spki_sha256']}",
               VANTREL_FLATFILES_ENDPOINTS=f"localhost:{flat.port}")
    with environment(env):
        yield dict(galdor=galdor, hadrim=hadrim, strevo=strevo, flat=flat, rest=rest)
    for p in (rest, flat, strevo, hadrim, galdor):
        p.stop()


def config_for(peers, rest=False):
    c = Config.production()
    c.galdor_url = f"https://localhost:{peers['galdor'].port}/identity/terminal/auth_user"
    c.hadrim_host = "localhost"
    c.hadrim_port = peers["hadrim"].port
    c.retry_initial_delay_ms = 1
    c.retry_max_delay_ms = 1
    c.reconnect_wait_ms = 50
    c.flatfiles_max_attempts = 1
    if rest:
        c.with_rest_fallback(quotarch.FallbackPolicy.rest_always(f"http://127.0.0.1:{peers['rest'].port}"))
    return c


@pytest.fixture(scope="module")
def client(peers):
    """The client whose session id is the third secret; it lives through every case. What earlier
    tests of the process left in reference cycles is collected first, here: the cases log at the
    lowest level, so the collector would otherwise run on a native thread that logs, and an
    iterator bound to this thread among that garbage would be dropped there."""
    gc.collect()
    c = QuotarchClient(CREDS, config_for(peers))
    yield c
    c.stop_streaming()


def as_text(data: bytes) -> str:
    # A peer that takes a text sends it as UTF-8; bytes that are not are carried one per char.
    try:
        return data.decode()
    except UnicodeDecodeError:
        return data.decode("latin-1")


# ---- the paths: each makes the server send `data`, and returns the exception and events seen ----


def login_body(peers, client, data):
    peers["galdor"].command("script", replies=[{"status": 500, "body_hex": data.hex()}])
    with pytest.raises(quotarch.VantrelError) as e:
        QuotarchClient(CREDS, config_for(peers))
    return e.value, []


def login_session_id(peers, client, data):
    peers["galdor"].command("script", replies=[{"status": 200, "session_id": as_text(data)}])
    with pytest.raises(quotarch.VantrelError) as e:
        QuotarchClient(CREDS, config_for(peers))
    return e.value, []


def list_call_failing(peers, client, plan):
    """The error of a list call whose answer follows `plan`."""
    peers["hadrim"].command("script", script={"default": plan})
    try:
        with pytest.raises(quotarch.VantrelError) as e:
            client.option_list_symbols()
    finally:
        peers["hadrim"].command("script", script={})
    return e.value, []


def grpc_message(peers, client, data):
    return list_call_failing(peers, client, {"status": {
        "code": "INTERNAL", "details": as_text(data), "after": 0}})


def rest_error_body(peers, client, data):
    peers["rest"].command("configure", fault={"kind": "status", "status": 500, "body": "text:" + as_text(data)})
    try:
        rest_client = QuotarchClient(CREDS, config_for(peers, rest=True))
        with pytest.raises(quotarch.VantrelError) as e:
            rest_client.option_history_quote_with_fallback("SPY", "20240119", "20240102")
    finally:
        peers["rest"].command("reset")
    return e.value, []


def flat_rejected(peers, client, data):
    peers["flat"].command("reset")
    peers["flat"].command("script", scripts=[{"before": [{"code": 101, "payload": data.hex()}]}])
    with pytest.raises(quotarch.VantrelError) as e:
        client.flat_files.option_quote(DAY)
    return e.value, []


def flat_bundle(peers, client, data):
    peers["flat"].command("reset")
    peers["flat"].command("script", scripts=[{
        "login": [{"code": 3, "payload": data.hex()}, {"code": 1, "payload": "00"}],
        "before": [{"code": 101, "text": "no such day"}]}])
    with pytest.raises(quotarch.VantrelError) as e:
        client.flat_files.option_quote(DAY)
    return e.value, []


def live_login_error(peers, client, data):
    peers["strevo"].command("configure", accounts=None, login={"mode": "error", "text": as_text(data)},
                            result=0, refuse={}, storm=None, one_login_per_account=False)
    try:
        with pytest.raises(quotarch.VantrelError) as e:
            client.start_streaming(lambda event: None)
    finally:
        client.stop_streaming()
    return e.value, []


def live_error_frame(peers, client, data):
    peers["strevo"].command("configure", accounts=None, login={"mode": "metadata", "permissions": "pro"},
                            result=0, refuse={}, storm=None, one_login_per_account=False)
    sink = Sink()
    client.start_streaming(sink)
    try:
        assert wait_for(lambda: sink.of(quotarch.LoginSuccess))
        peers["strevo"].command("send", frames=[{"code": 11, "payload": data.hex()}])
        # A frame with control bytes is skipped as a replay artifact; a Ping after it tells
        # when the frame was handled either way.
        peers["strevo"].command("send", frames=[{"code": 10, "payload": "00"}])
        assert wait_for(lambda: sink.of(quotarch.Ping))
    finally:
        client.stop_streaming()
    return None, sink.of(quotarch.ServerError)


def header_drift(peers, client, data):
    """A list answer whose second chunk names its last column `data`."""
    return list_call_failing(peers, client, {"rows": 4, "chunk_rows": 2, "drift_header": as_text(data)})


def flat_index_root(peers, client, data):
    """A blob whose one INDEX root is `data` and a byte that is no UTF-8, so the client refuses
    the blob and quotes the root's bytes by their values."""
    from flatfiles import blob as blobs

    root = data + b"\xff"
    cols = [1, 4, 134, 132]
    block = blobs.fit_row([34200000, 8, 17250, 100])
    rec = bytes([len(root)]) + root + struct.pack(">i", int(DAY))
    index = struct.pack(">H", len(rec)) + rec + b"\0\0\0\0" + struct.pack(">qq", 0, len(block))
    head = struct.pack(">i", len(cols)) + b"".join(struct.pack(">i", c) for c in cols)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "blob"
        path.write_bytes(head + struct.pack(">qq", len(index), len(block)) + index + block)
        peers["flat"].command("reset")
        peers["flat"].command("serve_file", path=str(path))
    with pytest.raises(quotarch.VantrelError) as e:
        client.flat_files.stock_trade(DAY)
    return e.value, []


PATHS = {
    "login error body": login_body,
    "login session id": login_session_id,
    "grpc-message": grpc_message,
    "REST error body": rest_error_body,
    "flat-file rejection": flat_rejected,
    "flat-file bundle": flat_bundle,
    "live login Error frame": live_login_error,
    "live Error frame": live_error_frame,
    "flat-file INDEX root": flat_index_root,
    "historical header drift": header_drift,
}
# A live frame holds at most 255 bytes, and so does an INDEX root.
SHORT = {"live login Error frame": 255, "live Error frame": 255, "flat-file INDEX root": 254}


def texts_of(exc, events, records):
    """Every text a user could see of one failure."""
    out = []
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        out += [str(exc), repr(exc)]
        exc = exc.__cause__ or exc.__context__
    out += [repr(e) for e in events] + [getattr(e, "message", "") for e in events]
    out += [r.getMessage() for r in records] + [repr(r.__dict__) for r in records]
    return out


def byte_values(data: bytes) -> str:
    return ", ".join(str(b) for b in data)


def leaks_through(peers, client, caplog, path, readings):
    """Sends each secret in each reading through `path`: every text seen that shows a form."""
    caplog.set_level(1)
    # The path does quote what the server sent when it is no secret; a session id never.
    marker = b"echo: harmless-marker-4711 (end)"
    exc, events = PATHS[path](peers, client, marker)
    shown = texts_of(exc, events, caplog.records)
    if path == "login session id":
        assert "'<32 bytes withheld>': invalid character" in str(exc)
    elif path == "flat-file INDEX root":
        assert any(byte_values(marker) in t for t in shown)
    else:
        assert any("harmless-marker-4711" in t for t in shown)
    secrets = {"password": PASSWORD, "Latin-1 password": LATIN1_PASSWORD,
               "password with code-page holes": HOLES_PASSWORD,
               "access key": ACCESS_KEY, "session id": client.session_uuid()}
    leaks = []
    for secret_name, secret in secrets.items():
        for reading, encode in readings.items():
            if encode(secret) is None:  # no such form of this secret
                continue
            data = b"echo: " + encode(secret) + b" (end)"
            if len(data) > SHORT.get(path, len(data)):
                continue
            caplog.clear()
            exc, events = PATHS[path](peers, client, data)
            sent = as_text(data)
            forms = {secret, sent, sent.replace("\\", "\\\\"), encode(secret).decode("latin-1"),
                     byte_values(secret.encode()), byte_values(encode(secret))}
            for text in texts_of(exc, events, caplog.records):
                for form in forms:
                    if form in text:
                        leaks.append((secret_name, reading, text[:200]))
    return leaks


@pytest.mark.heavy
@pytest.mark.timeout(600)
@pytest.mark.parametrize("path", list(PATHS))
def test_no_form_of_a_secret_reaches_a_user(peers, client, caplog, path):
    assert leaks_through(peers, client, caplog, path, READINGS) == []


# The paths of a login's reply, the flat files, a later live Error frame and the status message.
COMPOSED_PATHS = ["login error body", "grpc-message", "flat-file rejection", "flat-file bundle",
                  "live Error frame", "flat-file INDEX root", "historical header drift"]


@pytest.mark.heavy
@pytest.mark.timeout(600)
@pytest.mark.parametrize("path", COMPOSED_PATHS)
def test_no_composed_reading_of_a_secret_reaches_a_user(peers, client, caplog, path):
    assert leaks_through(peers, client, caplog, path, COMPOSED) == []


def escapes_of_base64(secret: str) -> bytes:
    """HTML references of each character of the base64 of the secret's 8-digit references: a cut
    in one of the outer references leaves it undone, so the base64 run ends before the text."""
    refs = "".join(f"&#x{ord(c):08X};" for c in secret).encode()
    return "".join(f"&#x{b:02X};" for b in b64(refs)).encode()


@pytest.mark.heavy
@pytest.mark.timeout(600)
@pytest.mark.parametrize("path", ["login error body", "grpc-message", "REST error body"])
def test_a_text_cut_through_a_secret_between_escapes_shows_none_of_it(peers, client, caplog, path):
    """A text longer than the screen reads, the secret at its end in base64 between escapes, the
    read cut at places through it (in an escape and between two). Four-byte characters before it
    make the characters shown reach the cut."""
    caplog.set_level(1)
    bound = 16 * 1024
    shown_any = False
    for secret in (ACCESS_KEY, client.session_uuid(), PASSWORD):
        form = escapes_of_base64(secret)
        for at in sorted({len(form) * k // 8 for k in range(1, 8)} | {len(form) // 2 + 3, len(form) - 40}):
            lead = bound - at
            data = ("\U0001F600" * (lead // 4) + "x" * (lead % 4)).encode() + form + b" (end)"
            assert data[:bound].endswith(form[:at])
            caplog.clear()
            exc, events = PATHS[path](peers, client, data)
            for text in texts_of(exc, events, caplog.records):
                assert form[:6].decode() not in text, (secret, at, text[-300:])
                shown_any = shown_any or "\U0001F600" * 100 in text
    # The text before the secret is shown.
    assert shown_any


def json_escaped(s: str) -> str:
    return json.dumps(s, ensure_ascii=False)[1:-1]


# The JSON-escaped form of a password outside ASCII, and its misreads, in UTF-16 under further
# steps: a Russian UTF-16 page, base64 of UTF-16LE, and that inside a URL or an HTML escape.
RUSSIAN_PAGE = ("Ошибка входа: пароль ", " неверен")
QUOTED_READINGS = {
    "JSON-escaped, UTF-16LE": lambda s: utf16(json_escaped(s), "le"),
    "JSON-escaped, UTF-16BE": lambda s: utf16(json_escaped(s), "be"),
    "JSON-escaped, in a Russian UTF-16LE page":
        lambda s: utf16(RUSSIAN_PAGE[0] + json_escaped(s) + RUSSIAN_PAGE[1], "le"),
    "JSON-escaped, in a Russian UTF-16BE page":
        lambda s: utf16(RUSSIAN_PAGE[0] + json_escaped(s) + RUSSIAN_PAGE[1], "be"),
    "JSON-escaped, UTF-16LE, base64": lambda s: b64(utf16(json_escaped(s), "le")),
    "JSON-escaped, UTF-16LE, base64, URL-escaped":
        lambda s: urllib.parse.quote(b64(utf16(json_escaped(s), "le")), safe="").encode(),
    "read as Latin-1, UTF-16LE, base64, URL-escaped":
        lambda s: urllib.parse.quote(b64(utf16(misread(json_escaped(s), "latin-1").decode(), "le")),
                                     safe="").encode(),
    "read as cp1252, UTF-16LE, base64, HTML-escaped":
        lambda s: html.escape(b64(utf16(misread(s, "cp1252").decode(), "le")).decode()).encode(),
    "read as cp1251 with its holes replaced, UTF-16BE, base64, URL-escaped":
        lambda s: urllib.parse.quote(b64(utf16(s.encode().decode("cp1251", errors="replace"), "be")),
                                     safe="").encode(),
    "read as Latin-1 twice, UTF-16LE, base64, as HTML references":
        lambda s: "".join(f"&#{b};" for b in b64(utf16(misread(misread(s, "latin-1").decode(),
                                                                  "latin-1").decode(), "le"))).encode(),
}
TEXT_PATHS = ["login error body", "grpc-message", "REST error body"]
WITHHELD = "<withheld: the reply may quote the request's credentials>"


@pytest.mark.heavy
@pytest.mark.timeout(600)
@pytest.mark.parametrize("path", TEXT_PATHS)
def test_utf16_forms_of_a_json_escaped_password_reach_no_user(peers, client, caplog, path):
    """Each shape echoed whole, and cut where the path stops reading at every byte of the
    base64 of the JSON-escaped form in UTF-16LE (four-byte characters before it make the
    characters shown reach the cut)."""
    caplog.set_level(1)
    bound = 16 * 1024
    shown = []
    for secret in QUOTED_PASSWORDS:
        for reading, encode in QUOTED_READINGS.items():
            data = b"echo: " + encode(secret) + b" rejected"
            caplog.clear()
            exc, events = PATHS[path](peers, client, data)
            # The form is whole: the text is withheld.
            if not any(WITHHELD in t for t in texts_of(exc, events, caplog.records)):
                shown.append((secret, reading))
        form = b64(utf16(json_escaped(secret), "le"))
        for at in range(1, len(form)):
            lead = bound - at
            data = ("\U0001F600" * (lead // 4) + "x" * (lead % 4)).encode() + form + b" (end)"
            caplog.clear()
            exc, events = PATHS[path](peers, client, data)
            for text in texts_of(exc, events, caplog.records):
                if form[:8].decode() in text:
                    shown.append((secret, f"cut {at}"))
    assert shown == []


def test_an_index_root_listed_by_byte_values_keeps_an_email_masked(peers, client):
    """The root's bytes are listed from what the screen shows of them: an e-mail in the root, as
    it is or in a reading the screen takes, is listed as its mask; a secret withholds the list."""
    mask = byte_values(b"car...@example.com")
    for reading in ("raw", "JSON string", "base64", "UTF-16LE", "URL", "HTML numeric references"):
        data = b"echo: " + READINGS[reading](EMAIL)
        exc, _ = flat_index_root(peers, client, data)
        text = str(exc)
        assert byte_values(EMAIL.encode()) not in text, (reading, text)
        assert byte_values(READINGS[reading](EMAIL)) not in text, (reading, text)
        assert mask in text, (reading, text)
    exc, _ = flat_index_root(peers, client, b"echo: " + PASSWORD.encode())
    assert "non-UTF-8 root bytes " + WITHHELD in str(exc)


def test_a_huge_flat_file_rejection_is_cut_to_a_few_kib(peers, client):
    """A 16 MiB rejection: the frame is read to the screen's bound and the rest dropped as it
    arrives, so the error is short."""
    big = "no such day; " * (16 * 1024 * 1024 // 13)
    peers["flat"].command("reset")
    peers["flat"].command("script", scripts=[{"before": [{"code": 101, "text": big}]}])
    with pytest.raises(quotarch.VantrelError) as e:
        client.flat_files.option_quote(DAY)
    text = str(e.value)
    assert text.startswith("FLATFILES unavailable: FLAT_FILE request rejected: no such day; ")
    assert len(text.encode()) < 4096


def test_a_huge_drifted_header_is_cut_to_a_few_kib(peers, client):
    """A 1 MiB header in a drifted header list: both lists are quoted within the bound, on a list
    answer and on a typed one."""
    big = "h" * (1 << 20)
    peers["hadrim"].command("script", script={"default": {
        "rows": 4, "chunk_rows": 2, "drift_header": big}})
    try:
        for call in (client.option_list_symbols,
                     lambda: client.stock_history_eod("AAPL", "20240102", "20240105")):
            with pytest.raises(quotarch.VantrelError) as e:
                call()
            text = str(e.value)
            assert "headers drifted from first-chunk schema" in text
            assert len(text.encode()) < 4096
            assert len(repr(e.value).encode()) < 4096
    finally:
        peers["hadrim"].command("script", script={})
