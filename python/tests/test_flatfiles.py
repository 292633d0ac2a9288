"""The flat-file surface of QuotarchClient against the login, historical and flat-file stand-ins:
the namespace and its shortcuts, the text parsers, the row list and its conversions, the to-path
pull, the mapped errors, and a pull interrupted by Ctrl-C."""

import datetime
import gc
import inspect
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import _thread

import pytest

import quotarch
from quotarch import FlatFileRowList, FlatFilesNamespace, QuotarchClient

from client_stand_ins import CREDS, config_for, peers  # noqa: F401
from waiting import scaled

DAY = "20240315"

OPTION = {
    "sec": "OPTION",
    "columns": [1, 4, 103, 132],
    "entries": [
        {"root": "SPY", "expiration": 20240419, "right": "C", "strike": 500000,
         "rows": [[34200000, 8, 15025, 10], [34200500, 8, 14990, -3]]},
        {"root": "QQQ", "expiration": 20240419, "right": "P", "strike": 400000, "rows": [[1, 1, 1, 0]]},
    ],
}
STOCK = {
    "sec": "STOCK",
    "columns": [1, 4, 134, 132],
    "entries": [{"root": "AAPL", "rows": [[34200000, 8, 17250, 100], [34200001, 8, 17251, 5]]}],
}
EMPTY = {"sec": "OPTION", "columns": [1, 103], "entries": []}


@pytest.fixture(scope="module")
def flat(peers):
    from peers import PeerProcess, environment

    peer = PeerProcess("flatfiles/server.py")
    with environment(dict(VANTREL_FLATFILES_PIN=f"localhost={peer.info['spki_sha256']}",
                          VANTREL_FLATFILES_ENDPOINTS=f"localhost:{peer.port}")):
        yield peer
    peer.stop()


def flat_config(peers):
    c = config_for(peers)
    c.flatfiles_max_attempts = 1
    return c


@pytest.fixture(scope="module")
def client(peers, flat):
    return QuotarchClient(CREDS, flat_config(peers))


@pytest.fixture
def peer(flat):
    flat.command("reset")
    return flat


def serve(peer, spec):
    return peer.command("blob", spec=spec)


def requests_seen(peer):
    """(SEC, REQ) of every request the stand-in received."""
    out = []
    for f in peer.command("frames"):
        if f.get("code") == 217:
            q = dict(p.split("=", 1) for p in bytes.fromhex(f["payload"]).decode().split("&"))
            out.append((q["SEC"], int(q["REQ"])))
    return out


def left_empty(directory):
    """Whether `directory` is empty, or empties soon: a failed pull deletes its temporary blob
    on the blocking pool, not before the call returns."""
    deadline = time.monotonic() + 30
    while os.listdir(directory) and time.monotonic() < deadline:
        time.sleep(0.02)
    return os.listdir(directory) == []


def shown(name):
    """A file name with the 12 random hex digits of a side file or temporary as "*"."""
    return re.sub(r"\.[0-9a-f]{12}\.(raw|tmp)$", r".*.\1", name)


def as_dicts(expected):
    """The stand-in's expected rows in the shape of to_list."""
    out = []
    for r in expected:
        d = {"symbol": r["symbol"], "expiration": r.get("expiration"), "strike": r.get("strike"),
             "right": r.get("right")}
        d.update((name, value) for name, _, value in r["fields"])
        out.append(d)
    return out


# ---- the namespace ----------------------------------------------------------------------------

SHORTCUTS = [
    ("stock_eod", "STOCK", 1), ("stock_quote", "STOCK", 101), ("stock_trade", "STOCK", 201),
    ("stock_trade_quote", "STOCK", 207), ("option_eod", "OPTION", 1), ("option_ohlc", "OPTION", 104),
    ("option_quote", "OPTION", 101), ("option_trade", "OPTION", 201),
    ("option_trade_quote", "OPTION", 207), ("option_open_interest", "OPTION", 103),
]


def test_each_shortcut_and_request_pull_their_pair(client, peer):
    serve(peer, EMPTY)
    ns = client.flat_files
    for name, _, _ in SHORTCUTS:
        assert inspect.signature(getattr(ns, name)) == inspect.Signature(
            [inspect.Parameter("date", inspect.Parameter.POSITIONAL_OR_KEYWORD)])
        assert len(getattr(ns, name)(DAY)) == 0
    ns.stock_eod(date=DAY)
    # Normalised by str.upper(): 'ſ' (long s) upper-cases to 'S'.
    for sec, req in (("stock", "trade_quote"), ("Option", "OpenInterest"), ("index", "eod"),
                     ("ſtock", "tradequote"), ("OPTION", "open_interest")):
        ns.request(sec, req, DAY)
    ns.request(sec_type="STOCK", req_type="ohlc", date=DAY)
    assert requests_seen(peer) == [(s, r) for _, s, r in SHORTCUTS] + [
        ("STOCK", 1), ("STOCK", 207), ("OPTION", 103), ("INDEX", 1), ("STOCK", 207),
        ("OPTION", 103), ("STOCK", 104)]
    assert str(inspect.signature(ns.request)) == "(sec_type, req_type, date)"


@pytest.mark.parametrize("call, exc, text", [
    (lambda ns: ns.request(" STOCK", "EOD", DAY), ValueError,
     'unknown flat-file sec_type: " STOCK" (expected OPTION, STOCK, or INDEX)'),
    (lambda ns: ns.request("opt", "EOD", DAY), ValueError,
     'unknown flat-file sec_type: "OPT" (expected OPTION, STOCK, or INDEX)'),
    (lambda ns: ns.request('a"\\\n\x01', "EOD", DAY), ValueError,
     'unknown flat-file sec_type: "A\\"\\\\\\n\\u{1}" (expected OPTION, STOCK, or INDEX)'),
    (lambda ns: ns.request("BOND", "quotes", DAY), ValueError, 'unknown flat-file sec_type: "BOND"'),
    (lambda ns: ns.request("stock", "quotes", DAY), ValueError,
     'unknown flat-file req_type: "QUOTES" (expected EOD, QUOTE, OPEN_INTEREST, OHLC, TRADE, TRADE_QUOTE)'),
    (lambda ns: ns.request("stock", "trade-quote", DAY), ValueError, 'req_type: "TRADE-QUOTE"'),
    # Extraction of every argument comes before any parsing.
    (lambda ns: ns.request(1, "EOD", DAY), TypeError, "sec_type"),
    (lambda ns: ns.request("BOND", 1, DAY), TypeError, "req_type"),
    # A date as the history methods take it: an int has no strftime.
    (lambda ns: ns.request("BOND", "EOD", 20240315), AttributeError, "strftime"),
    (lambda ns: ns.option_quote(), TypeError, "missing 1 required positional argument: 'date'"),
    (lambda ns: ns.request("STOCK", "EOD"), TypeError, "'date'"),
    (lambda ns: ns.stock_eod(DAY, DAY), TypeError, "positional argument"),
])
def test_bad_arguments_fail_before_any_connection(client, peer, call, exc, text):
    with pytest.raises(exc) as e:
        call(client.flat_files)
    assert text in str(e.value)
    if exc is ValueError:
        assert str(e.value).startswith("unknown flat-file ")
        assert e.value.__cause__ is None and e.value.__context__ is None
    assert peer.command("connections") == 0


def test_bad_date_is_a_vantrel_error_without_a_connection(client, peer):
    for bad in ("2024-03-15", "20240230"):
        with pytest.raises(quotarch.VantrelError) as e:
            client.flat_files.stock_eod(bad)
        assert type(e.value) is quotarch.VantrelError and f'"{bad}"' in str(e.value)
    assert peer.command("connections") == 0


def test_namespace_objects(peers, flat, peer):
    serve(peer, STOCK)
    c = QuotarchClient(CREDS, flat_config(peers))
    a, b = c.flat_files, c.flat_files
    assert a is not b and type(a) is FlatFilesNamespace
    assert repr(a) == "FlatFilesNamespace(option_*, stock_*; .to_arrow/.to_pandas/.to_polars/.to_list)"
    del c
    gc.collect()
    # The namespaces keep the core client alive. A date is taken as the history methods take it.
    assert len(a.stock_trade(DAY)) == len(b.request("STOCK", "TRADE", DAY)) == 2
    assert len(a.stock_trade(datetime.date(2024, 3, 15))) == 2
    assert len(b.request("STOCK", "TRADE", datetime.datetime(2024, 3, 15, 9, 30))) == 2
    for cls in (FlatFilesNamespace, FlatFileRowList):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        a.extra = 1
    # The async facade forwards the property.
    assert type(quotarch.AsyncQuotarchClient(CREDS, flat_config(peers)).flat_files) is FlatFilesNamespace


def test_pulls_from_several_threads(client, peer):
    expected = as_dicts(serve(peer, OPTION)["rows"])
    out = [None] * 4

    def pull(i):
        out[i] = client.flat_files.option_quote(DAY).to_list()

    threads = [threading.Thread(target=pull, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out == [expected] * 4


# ---- the row list -----------------------------------------------------------------------------


def test_row_list_of_option_and_stock_days(client, peer):
    import pyarrow as pa

    for spec, wanted in ((OPTION, ["symbol", "expiration", "strike", "right", "ms_of_day", "bid", "size"]),
                         (STOCK, ["symbol", "expiration", "strike", "right", "ms_of_day", "price", "size"])):
        expected = as_dicts(serve(peer, spec)["rows"])
        rows = client.flat_files.request(spec["sec"], "QUOTE", DAY)
        assert type(rows) is FlatFileRowList
        assert len(rows) == len(expected) and rows and repr(rows) == f"FlatFileRowList({len(expected)} rows)"
        listed = rows.to_list()
        assert listed == expected and all(list(d) == wanted for d in listed)
        assert all(type(d[wanted[5]]) is float and type(d["size"]) is int for d in listed)
        assert rows.to_list() == listed  # converted again, unchanged

        table = rows.to_arrow()
        assert table.schema == pa.schema([
            pa.field("symbol", pa.utf8(), nullable=False), pa.field("expiration", pa.int32()),
            pa.field("strike", pa.int32()), pa.field("right", pa.utf8()),
            pa.field(wanted[4], pa.int32(), nullable=False), pa.field(wanted[5], pa.float64(), nullable=False),
            pa.field("size", pa.int32(), nullable=False)])
        assert table.to_pylist() == expected
        assert rows.to_pandas().equals(table.to_pandas())
        assert rows.to_polars().to_dicts() == expected
        with pytest.raises(TypeError):
            rows[0]
        with pytest.raises(TypeError):
            iter(rows)


def test_empty_pull(client, peer):
    serve(peer, EMPTY)
    rows = client.flat_files.option_trade(DAY)
    assert len(rows) == 0 and not rows and repr(rows) == "FlatFileRowList(0 rows)"
    assert rows.to_list() == []
    table = rows.to_arrow()
    assert (table.num_columns, table.num_rows) == (0, 0)
    assert rows.to_pandas().shape == (0, 0)
    assert rows.to_polars().shape == (0, 0)


MISSING = '''
import builtins, sys
from quotarch import Config, Credentials, QuotarchClient
c = Config.production()
c.galdor_url = {galdor!r}
c.hadrim_host = "localhost"
c.hadrim_port = {hadrim}
rows = QuotarchClient(Credentials("user@example.com", "secret"), c).flat_files.option_quote("20240315")
import pyarrow
real = builtins.__import__
def fake(name, *a, **k):
    if name.split('.')[0] in {blocked!r}:
        raise ImportError('blocked ' + name)
    return real(name, *a, **k)
builtins.__import__ = fake
for m in list(sys.modules):
    if m.split('.')[0] in {blocked!r}:
        del sys.modules[m]
try:
    rows.{method}()
    print('ok')
except BaseException as e:
    print(f'{{type(e).__name__}}|{{e}}|{{e.__cause__ is None and e.__context__ is None}}')
'''


# The ImportError texts of a missing pandas or polars.
PANDAS_HINT = ("pandas is required for .to_pandas(). Install with: pip install quotarch[pandas]"
               ' (from a source checkout: pip install ".[pandas]")')
POLARS_HINT = ("polars is not installed. Install it with: pip install quotarch[polars]"
               ' (from a source checkout: pip install ".[polars]")')


@pytest.mark.parametrize("blocked, method, want", [
    ({"pandas"}, "to_pandas",
     f"ImportError|{PANDAS_HINT}|True"),
    ({"polars"}, "to_polars",
     f"ImportError|{POLARS_HINT}|True"),
])
def test_missing_frame_libraries(peers, peer, blocked, method, want):
    serve(peer, OPTION)
    galdor, hadrim = peers
    code = MISSING.format(galdor=f"https://localhost:{galdor.port}/identity/terminal/auth_user",
                          hadrim=hadrim.port, blocked=blocked, method=method)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=scaled(120))
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == want


# ---- the to-path pull ---------------------------------------------------------------------------


def test_flatfile_to_path(client, peer, tmp_path):
    built = serve(peer, STOCK)
    assert str(inspect.signature(client.flatfile_to_path)) == (
        "(sec_type, req_type, date, path, format=None)")
    for fmt, ext, text in (("JSON", "jsonl", built["jsonl"]), (None, "csv", built["csv"]),
                           ("CSV", "csv", built["csv"]), ("jsonl", "jsonl", built["jsonl"])):
        out = client.flatfile_to_path("stock", "EOD", DAY, str(tmp_path / "out" / "day"), fmt)
        assert out == str(tmp_path / "out" / f"day.{ext}")
        assert open(out).read() == text
    assert client.flatfile_to_path("STOCK", "EOD", datetime.date(2024, 3, 15),
                                   str(tmp_path / "day.txt")) == str(tmp_path / "day.txt")
    assert not os.path.exists(tmp_path / "day.txt.raw") and sorted(os.listdir(tmp_path / "out")) == [
        "day.csv", "day.jsonl"]
    connections = peer.command("connections")
    for fmt, shown in (("XML", '"xml"'), ("Csv ", '"csv "'), ("İ", '"i̇"')):
        with pytest.raises(ValueError) as e:
            client.flatfile_to_path("STOCK", "EOD", DAY, str(tmp_path / "x"), fmt)
        assert str(e.value) == f"unknown flat-file format: {shown} (expected csv or jsonl)"
    with pytest.raises(TypeError, match="format"):
        client.flatfile_to_path("STOCK", "EOD", DAY, str(tmp_path / "x"), 1)
    with pytest.raises(TypeError, match="path"):
        client.flatfile_to_path("STOCK", "EOD", DAY, tmp_path / "x")
    assert peer.command("connections") == connections and not os.path.exists(tmp_path / "x.csv")


def test_a_nul_or_nameless_path_touches_nothing(client, peer, tmp_path, monkeypatch):
    serve(peer, STOCK)
    keep = tmp_path / "keep.txt"
    keep.write_text("keep")
    # Cut at the NUL, the download, the decode and the side file's removal all hit keep.txt.
    with pytest.raises(ValueError) as e:
        client.flatfile_to_path("STOCK", "EOD", DAY, str(keep) + "\0.csv")
    assert str(e.value) == "embedded null byte"
    # A side file would land here as .csv.raw.
    monkeypatch.chdir(tmp_path)
    for path in ("", "/", "..", ".", str(tmp_path) + os.sep):
        with pytest.raises(quotarch.NetworkError) as e:
            client.flatfile_to_path("STOCK", "EOD", DAY, path)
        assert str(e.value).endswith(" names no file")
    assert peer.command("connections") == 0
    assert os.listdir(tmp_path) == ["keep.txt"] and keep.read_text() == "keep"


def test_a_failed_pull_keeps_the_earlier_file(client, peer, tmp_path):
    serve(peer, STOCK)
    out = client.flatfile_to_path("STOCK", "QUOTE", DAY, str(tmp_path / "day"))
    earlier = open(out, "rb").read()
    serve(peer, {"sec": "STOCK", "columns": [1, 4, 134],
                 "entries": [{"root": "A", "rows": [[1, 8, 5]]}, {"root": "B", "rows": [[2, 25, 5]]}]})
    with pytest.raises(quotarch.SchemaMismatchError) as e:
        client.flatfile_to_path("STOCK", "QUOTE", DAY, str(tmp_path / "day"))
    assert "flatfile price_type 25 outside valid range [0, 19]" in str(e.value)
    assert open(out, "rb").read() == earlier
    # The pull's own side file, a whole day, stays for a look at the blob, and the error says
    # where it is.
    assert [shown(n) for n in sorted(os.listdir(tmp_path))] == ["day.csv", "day.csv.*.raw"]
    kept = next(n for n in os.listdir(tmp_path) if n.endswith(".raw"))
    assert str(e.value).endswith(f'; the downloaded day is kept in "{tmp_path / kept}"')
    # A directory in the output's place is told before anything is downloaded, and named.
    os.mkdir(tmp_path / "dir.csv")
    connections = peer.command("connections")
    with pytest.raises(quotarch.NetworkError) as e:
        client.flatfile_to_path("STOCK", "QUOTE", DAY, str(tmp_path / "dir"))
    assert str(e.value) == f'IO error: flatfiles: output path "{tmp_path / "dir.csv"}" is a directory'
    assert peer.command("connections") == connections


def test_failed_downloads_leave_nothing_beside_the_output(client, peer, tmp_path):
    """A retried flaky pull: every failed download removes its own side file before the call
    returns, however far it came, so the tries do not pile up beside the output."""
    serve(peer, {"generate": {"sec": "STOCK", "contracts": 4, "rows": 50, "seed": 3}})
    failures = [
        {"chunk_size": 64, "close_after_chunks": 3},                        # cut mid-blob
        {"chunk_size": 64, "close_after_chunks": 3, "close_notify": True},  # ... cleanly
        {"after": [{"code": 101, "text": "rejected after the blob"}]},
        {"before": [{"code": 101, "text": "no such day"}]},
        {"chunk_size": 64, "close_after_chunks": 1},
    ]
    peer.command("script", scripts=failures)
    for script in failures:
        with pytest.raises(quotarch.VantrelError):
            client.flatfile_to_path("STOCK", "QUOTE", DAY, str(tmp_path / "day"))
        assert os.listdir(tmp_path) == [], script
    assert peer.command("connections") == len(failures)


def test_jsonl_output_that_cannot_be_written(client, peer, tmp_path):
    # Well over the 1 MiB write buffer, so a write fails while a line's object goes out.
    serve(peer, {"generate": {"sec": "STOCK", "contracts": 10, "rows": 800, "seed": 2}})
    os.symlink("/dev/full", tmp_path / "day.jsonl")
    with pytest.raises(quotarch.VantrelError) as e:
        client.flatfile_to_path("STOCK", "QUOTE", DAY, str(tmp_path / "day"), "jsonl")
    assert type(e.value) is quotarch.VantrelError
    assert "flatfiles: jsonl encode failed: " in str(e.value) and "(os error 28)" in str(e.value)
    assert "day.jsonl.*.raw" in [shown(n) for n in os.listdir(tmp_path)]


# ---- failures -----------------------------------------------------------------------------------


@pytest.mark.parametrize("script, spec, exc, text", [
    ({"before": [{"code": 101, "text": "no such day"}]}, EMPTY, quotarch.VantrelError, "FLATFILES unavailable"),
    ({"refuse": True}, EMPTY, quotarch.NetworkError, ""),
    ({}, {"sec": "OPTION", "columns": [1, 4, 103],
          "entries": [{"root": "SPY", "expiration": 20240419, "right": "C", "strike": 1, "rows": [[1, 25, 3]]}]},
     quotarch.SchemaMismatchError, "flatfile price_type 25 outside valid range [0, 19]"),
])
def test_pull_failures_are_mapped_and_leave_no_file(client, peer, tmp_path, monkeypatch, script, spec, exc, text):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    serve(peer, spec)
    peer.command("script", scripts=[script])
    with pytest.raises(exc) as e:
        client.flat_files.option_quote(DAY)
    assert text in str(e.value)
    assert left_empty(tmp_path)
    # The client stays usable.
    peer.command("script", scripts=[])
    serve(peer, OPTION)
    assert len(client.flat_files.option_quote(DAY)) == 3


# A name under .invalid never resolves (whatever the resolver says why, and however soon).
UNKNOWN = "flat.nosuch.invalid:12000"
LOOKUP = f"IO error: failed to lookup address information for {UNKNOWN}: "


@pytest.mark.parametrize("endpoints, text", [
    ("127.0.0.1:{port}", "IO error: tcp connect to 127.0.0.1:{port}: Connection refused"),
    (UNKNOWN, LOOKUP),
    (f"{UNKNOWN},127.0.0.1:{{port}}",
     f"IO error: no flat-file server could be reached; tried 2: {UNKNOWN} ({LOOKUP}"),
], ids=["refused", "unknown-name", "both"])
def test_an_endpoint_that_fails_is_named(client, monkeypatch, endpoints, text):
    """A refused connection and a failed name lookup name the host and port; when every
    endpoint fails, the error names each one tried, in order, with why."""
    with socket.socket() as s:  # a port that nothing listens on once it is closed
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setenv("VANTREL_FLATFILES_ENDPOINTS", endpoints.format(port=port))
    with pytest.raises(quotarch.NetworkError) as e:
        client.flat_files.option_quote(DAY)
    assert str(e.value).startswith(text.format(port=port)), str(e.value)
    if "," in endpoints:
        assert str(e.value).endswith(
            f"); 127.0.0.1:{port} (IO error: tcp connect to 127.0.0.1:{port}: Connection refused)")


@pytest.mark.timeout(120)
@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_during_a_slow_pull(client, peer, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    serve(peer, {"generate": {"sec": "OPTION", "kind": "quote", "contracts": 20, "rows": 50, "seed": 1}})
    peer.command("script", scripts=[{"chunk_size": 64, "chunk_delay_ms": 200}])

    def interrupt_once_downloading():
        while not requests_seen(peer):
            time.sleep(0.02)
        time.sleep(0.3)
        _thread.interrupt_main()

    t = threading.Thread(target=interrupt_once_downloading)
    t.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            client.flat_files.option_quote(DAY)
    finally:
        t.join()
    # The pull was abandoned: its temporary blob goes.
    assert left_empty(tmp_path)
    serve(peer, OPTION)
    assert len(client.flat_files.option_quote(DAY)) == 3


# ---- concurrent and abandoned pulls, in processes of their own --------------------------------

PULL = """
import os, signal, sys, threading, time, _thread
from quotarch import Config, Credentials, QuotarchClient
c = Config.production()
c.galdor_url = {galdor!r}
c.hadrim_host = "localhost"
c.hadrim_port = {hadrim}
c.flatfiles_max_attempts = 1
client = QuotarchClient(Credentials("user@example.com", "secret"), c)
"""


def pull_code(peers, body):
    galdor, hadrim = peers
    return PULL.format(galdor=f"https://localhost:{galdor.port}/identity/terminal/auth_user",
                       hadrim=hadrim.port) + body


@pytest.mark.timeout(120)
def test_two_processes_pulling_one_day_to_one_path(peers, peer, tmp_path):
    built = serve(peer, {"generate": {"sec": "OPTION", "contracts": 20, "rows": 300, "seed": 4}})
    # Slow enough that the second download runs while the first decodes and puts its day in place.
    peer.command("default", script={"chunk_size": 4096, "chunk_delay_ms": 100})
    code = pull_code(peers, "print(client.flatfile_to_path('OPTION', 'QUOTE', '20240315', sys.argv[1]))")
    out = tmp_path / "day.csv"
    for earlier in (None, built["csv"]):
        if earlier is not None:
            out.write_text(earlier)
        before = len(requests_seen(peer))
        first = subprocess.Popen([sys.executable, "-c", code, str(out)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while len(requests_seen(peer)) == before and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.5)
        second = subprocess.Popen([sys.executable, "-c", code, str(out)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        for p in (first, second):
            stdout, stderr = p.communicate(timeout=scaled(90))
            assert p.returncode == 0, stderr
            assert stdout.strip() == str(out)
        # Each put a whole day in place; what stays is one of them, and nothing else is left.
        assert out.read_text() == built["csv"]
        assert os.listdir(tmp_path) == ["day.csv"]
    assert len(requests_seen(peer)) == 4


def big_stock_day(rows):
    """One contract of `rows` equal rows: a blob of about a byte a row whose decode takes a while."""
    from flatfiles import blob as blobs

    cols = [1, 4, 134, 132]
    block = blobs.fit_row([34200000, 8, 17250, 100]) + blobs.fit_row([0]) * (rows - 1)
    rec = blobs.contract_record("STOCK", {"root": "AAPL"})
    index = struct.pack(">H", len(rec)) + rec + b"\0\0\0\0" + struct.pack(">qq", 0, len(block))
    head = struct.pack(">i", len(cols)) + b"".join(struct.pack(">i", c) for c in cols)
    return head + struct.pack(">qq", len(index), len(block)) + index + block


INTERRUPTED = """
signal.signal(signal.SIGINT, signal.default_int_handler)
out_dir, tmp_dir, mode, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def decoding():
    try:
        if mode == "path":
            return any(n.endswith(".tmp") for n in os.listdir(out_dir))
        return any(os.path.getsize(os.path.join(tmp_dir, n)) >= size for n in os.listdir(tmp_dir))
    except OSError:
        return False

def interrupt():
    while not decoding():
        time.sleep(0.001)
    _thread.interrupt_main()

threading.Thread(target=interrupt, daemon=True).start()
if mode == "path":
    client.flatfile_to_path("STOCK", "TRADE", "20240315", os.path.join(out_dir, "day"))
else:
    client.flat_files.stock_trade("20240315")
print("finished")
"""


@pytest.mark.timeout(120)
@pytest.mark.parametrize("mode", ["path", "memory"])
def test_ctrl_c_during_the_decode_then_exit_leaves_no_temporary(peers, peer, tmp_path, mode):
    blob = big_stock_day(1_500_000)
    (tmp_path / "blob").write_bytes(blob)
    peer.command("serve_file", path=str(tmp_path / "blob"))
    out_dir, tmp_dir = tmp_path / "out", tmp_path / "tmp"
    out_dir.mkdir()
    tmp_dir.mkdir()
    # The interpreter ends as a script does after Ctrl-C: the KeyboardInterrupt unwinds, and the
    # process exits at once.
    res = subprocess.run([sys.executable, "-c", pull_code(peers, INTERRUPTED), str(out_dir),
                          str(tmp_dir), mode, str(len(blob))],
                         capture_output=True, text=True, timeout=90, env={**os.environ, "TMPDIR": str(tmp_dir)})
    if "finished" in res.stdout:
        pytest.skip("the decode ended before the interrupt")
    assert res.returncode != 0 and "KeyboardInterrupt" in res.stderr, res.stderr
    assert os.listdir(out_dir) == [] and os.listdir(tmp_dir) == []


# ---- memory running out ------------------------------------------------------------------------

UNDER_A_LIMIT = """
import resource
mib = int(sys.argv[1])

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

limit = vm_size() + (mib << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    rows = client.flat_files.stock_trade("20240315")
    print("rows", len(rows))
except MemoryError as e:
    print("MemoryError", e)
except BaseException as e:
    print("other", type(e).__name__, e)
"""


# What the C library ends a process with when memory has run out under it: a thread whose share
# of a module's thread-local data the loader cannot allocate, or a thread-local destructor it
# cannot register (a library's thread other than ours). A `std::terminate` of ours is not one.
ENDED_BY_THE_PLATFORM = ("cannot allocate memory for thread-local data",
                         "Fatal glibc error: failed to register TLS destructor")


@pytest.mark.timeout(300)
def test_a_pull_under_an_address_space_limit_is_rows_or_memory_error(peers, peer, tmp_path):
    """A day of 800,000 rows pulled by a process whose address space ends N MiB past what it
    has mapped: each outcome is the rows or MemoryError, never another error (a configuration
    error, a panic) nor an end of ours. Most levels complete; a process the C library itself
    ends (see above) is let pass, as a busy machine can time it so."""
    blob = big_stock_day(800_000)
    (tmp_path / "blob").write_bytes(blob)
    peer.command("serve_file", path=str(tmp_path / "blob"))
    code = pull_code(peers, UNDER_A_LIMIT)
    outcomes = {}
    for mib in (16, 32, 64, 96, 128, 192, 256, 384):
        res = subprocess.run([sys.executable, "-c", code, str(mib)], capture_output=True, text=True,
                             timeout=scaled(120))
        outcomes[mib] = (res.returncode, res.stdout.strip(), res.stderr.strip()[-400:])
    print(outcomes)
    completed = 0
    for mib, (rc, out, err) in outcomes.items():
        if rc != 0 and any(text in err for text in ENDED_BY_THE_PLATFORM):
            continue
        assert rc == 0, (mib, rc, err)
        completed += 1
        assert out == "rows 800000" or out.startswith("MemoryError"), (mib, out, err)
    assert completed > len(outcomes) // 2, outcomes
