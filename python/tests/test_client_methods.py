"""The historical methods of QuotarchClient and the standalone HadrimClient, against the login and
historical stand-ins: the signatures read back from the endpoint table, the argument stage, the
bytes on the wire, the result shapes, the bridges through the methods, and the lifecycle."""

import asyncio
import datetime as dt
import enum
import inspect
import os
import sys
import threading
import time
import tomllib
import weakref
from pathlib import Path

import pytest

import quotarch
from quotarch import Config, HadrimClient, QuotarchClient

from client_stand_ins import CREDS, config_for, peers, request_of  # noqa: F401
from peers import environment
from waiting import async_wait_for, wait_for

TABLE = Path(__file__).resolve().parents[2] / "core" / "endpoints" / "endpoints.toml"


def endpoints():
    with open(TABLE, "rb") as f:
        raw = tomllib.load(f)
    sets = raw["optional_sets"]
    out = []
    for r in raw["endpoints"]:
        opt = r.get("optional", [])
        out.append((r["name"], r.get("required", []), sets[opt] if isinstance(opt, str) else opt,
                    "column" in r, raw["params"]))
    return out


ENDPOINTS = endpoints()
FLAGS = {"exclusive": True, "underlyer_use_nbbo": False, "use_market_value": False}


@pytest.fixture(scope="module")
def client(peers):
    return QuotarchClient(CREDS, config_for(peers))


@pytest.fixture
def hadrim(peers, client):
    peers[1].command("reset")
    return peers[1]


# ---- table walk ---------------------------------------------------------------------------


def test_every_row_has_its_two_forms_with_the_table_signature():
    for name, required, optional, is_list, params in ENDPOINTS:
        keywords = ([] if is_list else optional) + ["timeout_ms"]
        for suffix in ("", "_async"):
            method = getattr(QuotarchClient, name + suffix)
            sig = inspect.signature(method)
            ps = list(sig.parameters.values())
            assert [p.name for p in ps] == ["self", *required, *keywords], name + suffix
            assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in ps[1:1 + len(required)])
            assert all(p.kind is p.KEYWORD_ONLY for p in ps[1 + len(required):])
            for p in ps[1 + len(required):]:
                want = FLAGS[p.name] if (suffix == "" and p.name in FLAGS) else None
                assert p.default is want, (name + suffix, p.name)
            doc = method.__doc__
            if suffix:
                assert doc.rstrip().endswith("no second runtime is created per call.")
                assert "\n\n\nAsync companion \u2014 returns an awaitable (`asyncio.Future`).\n" in doc
            defaults = [n for n in optional if params[n].get("default") is not None]
            if defaults and not is_list:
                assert "Defaults (upstream):" in doc
                for n in defaults:
                    assert f"- `{n}`: `" in doc


def test_docstring_heads():
    with open(TABLE, "rb") as f:
        rows = tomllib.load(f)["endpoints"]
    for r in rows:
        for suffix in ("", "_async"):
            doc = getattr(QuotarchClient, r["name"] + suffix).__doc__
            assert doc.split("\n")[0] == r["description"].split("\n")[0], r["name"] + suffix
    for name, head in (
            ("option_history_greeks_first_order",
             "Fetch first-order Greeks history (intraday, sampled by interval)."),
            ("option_snapshot_greeks_first_order",
             "Get first-order Greeks snapshot (delta, theta, rho) for an option contract."),
            ("option_list_symbols", "List all available option underlying symbols."),
            ("stock_history_eod",
             "Fetch end-of-day stock data for a date range. Returns OHLCV + bid/ask per trading day.")):
        assert getattr(QuotarchClient, name).__doc__.split("\n")[0] == head


def test_quoted_signatures():
    assert QuotarchClient.option_history_trade_quote.__text_signature__ == (
        "($self, symbol, expiration, date, *, strike=None, right=None, start_time=None, "
        "end_time=None, exclusive=True, max_dte=None, strike_range=None, start_date=None, "
        "end_date=None, timeout_ms=None)")
    assert "exclusive=None" in QuotarchClient.option_history_trade_quote_async.__text_signature__
    assert "underlyer_use_nbbo=False" in QuotarchClient.option_history_greeks_eod.__text_signature__


@pytest.mark.parametrize("call, text", [
    (lambda c: c.option_history_quote("A", "B", "C", "D"),
     "QuotarchClient.option_history_quote() takes 3 positional arguments but 4 were given"),
    (lambda c: c.option_history_quote("A", "B", "C", bogus=1),
     "QuotarchClient.option_history_quote() got an unexpected keyword argument 'bogus'"),
    (lambda c: c.option_history_quote("A", "B", "C", symbol="A"),
     "QuotarchClient.option_history_quote() got multiple values for argument 'symbol'"),
    (lambda c: c.option_history_quote("A", "B"),
     "QuotarchClient.option_history_quote() missing 1 required positional argument: 'date'"),
    (lambda c: c.option_history_quote("A"),
     "QuotarchClient.option_history_quote() missing 2 required positional arguments: "
     "'expiration' and 'date'"),
    (lambda c: c.option_history_quote_async(),
     "QuotarchClient.option_history_quote_async() missing 3 required positional arguments: "
     "'symbol', 'expiration', and 'date'"),
    (lambda c: QuotarchClient.option_list_symbols(object()),
     "'object' object is not an instance of 'QuotarchClient'"),
    # bind before the receiver check
    (lambda c: QuotarchClient.option_list_symbols(object(), 1),
     "QuotarchClient.option_list_symbols() takes 0 positional arguments but 1 was given"),
])
def test_binding_errors(client, call, text):
    with pytest.raises(TypeError) as e:
        call(client)
    assert str(e.value) == text


# ---- coercion -------------------------------------------------------------------------------


class Right(enum.Enum):
    CALL = "C"


class NotStr:
    value = 5


class Date:
    def strftime(self, fmt):
        return 20240102


class TypeErrorSub(TypeError):
    pass


class Bad:
    def strftime(self, fmt):
        raise TypeErrorSub("inner")


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(right=NotStr()), TypeError, "argument 'right': 'int' object is not an instance of 'str'"),
    (dict(strike=5), TypeError, "argument 'strike': expected str or enum value"),
    (dict(start_date=Date()), TypeError,
     "argument 'start_date': 'int' object is not an instance of 'str'"),
    (dict(start_date=Bad()), TypeErrorSub, "inner"),
    (dict(max_dte=2**31), OverflowError, "out of range integral type conversion attempted"),
    (dict(timeout_ms=-1), OverflowError, None),
    (dict(timeout_ms=1.5), TypeError, None),
    (dict(exclusive=1), TypeError, "argument 'exclusive': 'int' object is not an instance of 'bool'"),
    # the first bad argument in signature order wins
    (dict(strike=5, right=NotStr(), max_dte=2**40), TypeError, "argument 'strike': "),
])
def test_coercion_failures_send_nothing(client, hadrim, kwargs, exc, text):
    with pytest.raises(exc) as e:
        client.option_history_trade_quote("SPY", "20240119", "20240102", **kwargs)
    if text:
        assert str(e.value).startswith(text)
    assert hadrim.command("calls") == []


def test_int_date_is_the_lookup_error_and_none_required_fails(client, hadrim):
    with pytest.raises(AttributeError):
        client.option_history_quote("SPY", 20240119, "20240102")
    with pytest.raises(TypeError, match="argument 'symbol'"):
        client.option_history_quote(None, "20240119", "20240102")
    for bad, text in ((5, "argument 'symbols': 'int' object is not an instance of 'Sequence'"),
                      ([1], "argument 'symbols': 'int' object is not an instance of 'str'")):
        with pytest.raises(TypeError) as e:
            client.stock_snapshot_quote(bad)
        assert str(e.value) == text
    assert hadrim.command("calls") == []


# ---- wire -----------------------------------------------------------------------------------


def test_options_and_defaults_on_the_wire(client, hadrim):
    r = client.option_history_quote(
        "SPY", dt.date(2024, 1, 19), "20240102", strike="470.000", right=Right.CALL,
        interval="1m", start_time=dt.time(10, 0, 0, 123456), end_time="11:00:00", max_dte=7,
        strike_range=3, start_date="20240101", end_date="20240103")
    assert type(r) is quotarch.QuoteTickList
    client.option_history_quote("SPY", "2024-01-19", "20240102")
    full, bare = hadrim.command("calls")
    p = request_of(full)
    assert (p.contract.symbol, p.contract.expiration, p.date) == ("SPY", "20240119", "20240102")
    assert (p.contract.strike, p.contract.right) == ("470.000", "call")
    assert (p.start_time, p.end_time) == ("10:00:00", "11:00:00")  # the time's µs are dropped
    assert p.interval != "1s"
    assert (p.max_dte, p.strike_range, p.start_date, p.end_date) == (7, 3, "20240101", "20240103")
    q = request_of(bare)
    assert q.contract.expiration == "20240119"  # dashed text handed on, the core normalises it
    assert (q.start_time, q.end_time) == ("09:30:00", "16:00:00")
    assert not q.HasField("max_dte") and not q.HasField("start_date")


# None (and an omitted flag of the async form) sends nothing of its own: the core default stands.
@pytest.mark.parametrize("form, given, sent", [
    ("", {}, True), ("", {"exclusive": None}, True), ("", {"exclusive": False}, False),
    ("", {"exclusive": True}, True),
    ("_async", {}, True), ("_async", {"exclusive": False}, False),
    ("", {"exclusive": pytest.importorskip("numpy").False_}, False),
])
def test_flag_forms(client, hadrim, form, given, sent):
    method = getattr(client, "stock_history_trade_quote" + form)
    if form:
        asyncio.run(_await(lambda: method("AAPL", "20240102", **given)))
    else:
        method("AAPL", "20240102", **given)
    (call,) = hadrim.command("calls")
    p = request_of(call)
    assert (p.exclusive if p.HasField("exclusive") else None) == sent


async def _await(make):
    return await make()


def test_async_sends_the_bytes_of_the_blocking_form(client, hadrim):
    client.option_history_greeks_all("SPY", "20240119", "20240102", annual_dividend=1.5,
                                     rate_type="sofr", rate_value=0.05, version="latest")

    async def run():
        return await client.option_history_greeks_all_async(
            "SPY", "20240119", "20240102", annual_dividend=1.5, rate_type="sofr",
            rate_value=0.05, version="latest")

    r = asyncio.run(run())
    assert type(r) is quotarch.GreeksAllTickList and len(r) == 100
    a, b = hadrim.command("calls")
    assert a["request_hex"] == b["request_hex"]


# Every builder row of the table, each option given in the form the wire carries (so that no
# normalisation can hide a lost field), then none of them, then the async form of the first call.
WIRE = {
    "symbol": "SPY", "symbols": ["AAPL", "MSFT"], "expiration": "20240119", "date": "20240102",
    "start_date": "20240101", "end_date": "20240103", "time_of_day": "10:30:00.000",
    "request_type": "trade", "year": "2024", "strike": "470.000", "right": "call",
    "interval": "1m", "start_time": "10:00:00", "end_time": "11:00:00", "venue": "utp_cta",
    "rate_type": "sonia", "version": "1", "min_time": "10:15:00", "max_dte": 7,
    "strike_range": 3, "annual_dividend": 1.5, "rate_value": 0.05, "stock_price": 480.25,
    "exclusive": False, "underlyer_use_nbbo": True, "use_market_value": True,
}
CONTRACT = ("symbol", "expiration", "strike", "right")


def wire_rows():
    with open(TABLE, "rb") as f:
        raw = tomllib.load(f)
    rows = []
    for r in raw["endpoints"]:
        if "tick" not in r:
            continue
        opt = r.get("optional", [])
        opt = raw["optional_sets"][opt] if isinstance(opt, str) else opt
        fields = {f["name"]: f for f in raw["messages"][r["layout"]]["fields"]}
        rows.append((r["name"], r.get("required", []), opt, fields))
    return rows, raw["params"], {f["name"]: f for f in raw["messages"]["ContractSpec"]["fields"]}


WIRE_ROWS, PARAMS, CONTRACT_FIELDS = wire_rows()


def on_wire(params, fields, name):
    """The field that `name` fills, or None when it is not on the wire (a repeated field that
    takes one text gives that text)."""
    if name in CONTRACT and "contract" in fields:
        msg, field = params.contract, CONTRACT_FIELDS[name]
    else:
        msg, field = params, fields[name]
    if field["presence"] == "repeated":
        values = list(getattr(msg, name))
        if PARAMS[name]["type"] == "text" and len(values) == 1:
            return values[0]
        return values or None
    if field["presence"] == "optional":
        return getattr(msg, name) if msg.HasField(name) else None
    return getattr(msg, name) or None


@pytest.mark.parametrize("name, required, optional, fields", WIRE_ROWS, ids=[r[0] for r in WIRE_ROWS])
def test_wire_walk(client, hadrim, name, required, optional, fields):
    args = [WIRE[p] for p in required]
    given = {p: WIRE[p] for p in optional}
    getattr(client, name)(*args, **given)
    getattr(client, name)(*args)
    asyncio.run(_await(lambda: getattr(client, name + "_async")(*args, **given)))
    full, bare, async_full = hadrim.command("calls")
    assert async_full["request_hex"] == full["request_hex"]
    p = request_of(full)
    for param in required + optional:
        assert on_wire(p, fields, param) == WIRE[param], param
    q = request_of(bare)
    for param in required:
        assert on_wire(q, fields, param) == WIRE[param], param
    for param in optional:
        assert on_wire(q, fields, param) == PARAMS[param].get("default"), param


# ---- shapes ---------------------------------------------------------------------------------


def test_result_shapes(client, hadrim):
    snap = client.stock_snapshot_quote("AAPL")
    assert type(snap) is list and type(snap[0]) is quotarch.QuoteTick
    assert type(client.calendar_year("2024")) is list
    assert type(client.index_history_eod("SPX", "20240101", "20240131")) is quotarch.EodTickList
    dates = client.option_list_dates("trade", "SPY", "20240119")
    assert type(dates) is quotarch.StringList and repr(dates).endswith("column=\"date\")")
    assert type(client.option_list_symbols()) is quotarch.StringList
    calls = hadrim.command("calls")
    p = request_of(calls[0])
    assert list(p.symbols) == ["AAPL"]  # one str is one symbol, never split
    client.stock_snapshot_quote(("AAPL", "MSFT"))
    assert list(request_of(hadrim.command("calls")[-1]).symbols) == ["AAPL", "MSFT"]


# ---- timeouts and bridges -------------------------------------------------------------------


def test_deadlines(client, hadrim):
    hadrim.command("script", script={"default": {"delay_ms_before": 2500}})
    with pytest.raises(quotarch.TimeoutError, match="Request deadline exceeded after 1500 ms"):
        client.option_history_quote("SPY", "20240119", "20240102", timeout_ms=1500)
    assert len(client.option_history_quote("SPY", "20240119", "20240102", timeout_ms=0)) == 100
    with pytest.raises(quotarch.TimeoutError):
        client.option_list_symbols(timeout_ms=0)  # on a list, 0 is a real timeout
    assert len(client.option_list_symbols(timeout_ms=2**64 - 1)) == 100


def test_snapshot_bound_and_its_async_twin(client, hadrim):
    hadrim.command("script", script={"default": {"delay_ms_before": 7000}})
    with pytest.raises(RuntimeError, match="snapshot endpoint exceeded 5 s upper bound"):
        client.stock_snapshot_quote("AAPL", timeout_ms=10000)

    async def run():
        return await client.stock_snapshot_quote_async("AAPL", timeout_ms=10000)

    assert type(asyncio.run(run())) is list


def test_async_without_loop_sends_nothing_and_cancel_reaches_the_server(client, hadrim):
    with pytest.raises(RuntimeError):
        client.option_history_quote_async("SPY", "20240119", "20240102")
    assert hadrim.command("calls") == []
    hadrim.command("script", script={"default": {"delay_ms_before": 60000}})  # until cancelled

    async def run():
        f = client.option_history_quote_async("SPY", "20240119", "20240102")
        assert await async_wait_for(lambda: hadrim.command("calls")), "the call reached the server"
        f.cancel()
        with pytest.raises(asyncio.CancelledError):
            await f

    asyncio.run(run())
    assert wait_for(lambda: hadrim.command("calls")[0]["cancelled"])


def interrupted_call_is_cancelled(client, hadrim):
    """A call the server holds, interrupted once the server has it: KeyboardInterrupt, and the
    server sees the call cancelled."""
    import _thread

    hadrim.command("script", script={"default": {"delay_ms_before": 60000}})  # until cancelled

    def interrupt_once_called():
        if wait_for(lambda: hadrim.command("calls"), timeout=60):
            _thread.interrupt_main()

    threading.Thread(target=interrupt_once_called, daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        client.option_history_quote("SPY", "20240119", "20240102")
    assert wait_for(lambda: hadrim.command("calls")[0]["cancelled"])


@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_cancels_the_call(client, hadrim):
    interrupted_call_is_cancelled(client, hadrim)


@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_cancels_the_call_whatever_finalizers_wait(client, hadrim):
    """A Ctrl-C lands in the call even when the first step of its wait also runs a finalizer
    (here an event loop's, its last reference dropped by the library's own thread after an async
    call): the handler runs before that Python code, not inside it, where its exception would be
    lost."""
    finalized = []

    class Loop(asyncio.SelectorEventLoop):
        def __del__(self):
            finalized.append(True)
            super().__del__()

    async def earlier():
        return await client.stock_history_eod_async("AAPL", "20240101", "20240131")

    with asyncio.Runner(loop_factory=Loop) as runner:
        runner.run(earlier())
    hadrim.command("reset")
    interrupted_call_is_cancelled(client, hadrim)
    assert wait_for(lambda: finalized)


def test_two_threads_overlap(client, hadrim):
    hadrim.command("script", script={"default": {"delay_ms_before": 5000}})
    out = []
    ts = [threading.Thread(target=lambda: out.append(
        len(client.stock_history_eod("AAPL", "20240101", "20240131")))) for _ in range(2)]
    for t in ts:
        t.start()
    # Both calls are at the server at once, each held there for 5 s: one after the other, the
    # second would come only once the first was answered.
    assert wait_for(lambda: [c["completed"] for c in hadrim.command("calls")] == [False, False])
    for t in ts:
        t.join()
    assert out == [100, 100]


# A small answer is decoded where it arrives, a large one (past its first chunks) on the decoder
# pool: the same rows in the same order, the same errors, deadline and cancellation.
ANSWERS = {"small": {"rows": 50}, "large": {"rows": 40000, "chunk_rows": 2000}}


@pytest.mark.parametrize("size", ANSWERS)
def test_small_and_large_answers_alike(client, hadrim, size):
    from hadrim import server

    plan = ANSWERS[size]
    eod = lambda **kw: client.stock_history_eod("AAPL", "20240101", "20240131", **kw)  # noqa: E731
    hadrim.command("script", script={"default": plan})
    want = [repr(t) for t in quotarch.decode_response_bytes(
        "stock_history_eod", server.built_messages("GetStockHistoryEod", plan))]
    assert len(want) == plan["rows"]
    assert [repr(t) for t in eod()] == want

    async def run_async():
        return await client.stock_history_eod_async("AAPL", "20240101", "20240131")

    assert [repr(t) for t in asyncio.run(run_async())] == want

    last = plan["rows"] // plan.get("chunk_rows", plan["rows"]) - 1
    corrupt = {**plan, "corrupt": "payload", "corrupt_chunk": last}
    hadrim.command("script", script={"default": corrupt})
    with pytest.raises(Exception) as ours:
        eod()
    with pytest.raises(RuntimeError) as alone:
        quotarch.decode_response_bytes("stock_history_eod",
                                       server.built_messages("GetStockHistoryEod", corrupt))
    assert str(ours.value) in str(alone.value)  # the chunk's own error, whoever decoded it

    # The last message held back: the deadline, and a cancel while the call is under way.
    slow = {**plan, "delay_ms_before" if last == 0 else "delay_ms_between": 60000}
    hadrim.command("reset")
    hadrim.command("script", script={"default": slow})
    with pytest.raises(quotarch.TimeoutError, match="Request deadline exceeded after 300 ms"):
        eod(timeout_ms=300)

    async def cancelled():
        f = client.stock_history_eod_async("AAPL", "20240101", "20240131")
        assert await async_wait_for(lambda: len(hadrim.command("calls")) == 2)
        f.cancel()
        with pytest.raises(asyncio.CancelledError):
            await f

    asyncio.run(cancelled())
    assert wait_for(lambda: hadrim.command("calls")[1]["cancelled"])


# ---- lifecycle and HadrimClient -------------------------------------------------------------


def test_lifecycle(peers, hadrim):
    galdor = peers[0]
    before = len(galdor.command("requests"))
    with pytest.raises(TypeError, match="argument 'creds'"):
        QuotarchClient("user", Config.production())
    with pytest.raises(TypeError, match="argument 'config'"):
        QuotarchClient(creds=CREDS, config={})
    assert len(galdor.command("requests")) == before
    cfg = config_for(peers)
    c = QuotarchClient(config=cfg, creds=CREDS)
    cfg.hadrim_port = 1  # the client keeps its own copy
    assert repr(c) == "QuotarchClient(historical=connected, streaming=none)"
    assert not hasattr(c, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(c)
    with pytest.raises(AttributeError):
        c.undeclared = 1
    assert c.shutdown() is None and c.shutdown() is None
    assert len(c.calendar_open_today()) == 100
    fut_holder = []

    async def run():
        fut_holder.append(c.stock_history_eod_async("AAPL", "20240101", "20240131"))
        return await fut_holder[0]

    # an awaitable outlives the client object
    async def outlive():
        f = c.stock_history_eod_async("AAPL", "20240101", "20240131")
        return f

    async def main():
        nonlocal c
        f = await outlive()
        del c
        return await f

    assert len(asyncio.run(main())) == 100


def test_hadrim_client(peers, hadrim, tmp_path):
    h = HadrimClient(CREDS, config_for(peers))
    assert repr(h) == "HadrimClient(historical=connected)"
    blocked = quotarch._blocked_strevo_methods()
    assert len(blocked) == 18 and blocked[0] == "start_streaming" and blocked[-1] == "streaming_async"
    blocked.clear()
    assert len(quotarch._blocked_strevo_methods()) == 18
    for name in ("subscribe", "shutdown", "streaming_async"):
        with pytest.raises(AttributeError) as e:
            getattr(h, name)
        assert str(e.value) == (
            f"HadrimClient is the standalone historical surface and does not expose `{name}`. "
            "Use StrevoClient(creds, config) for STREVO streaming, or QuotarchClient(creds, "
            "config) for the unified handle.")
    with pytest.raises(AttributeError, match="stock_histroy_eod"):
        h.stock_histroy_eod
    assert not hasattr(h, "\udc80")
    assert len(h.stock_history_eod("AAPL", "20240101", "20240131")) == 100
    f = tmp_path / "creds.txt"
    f.write_text("user@example.com\nsecret\n")
    assert repr(HadrimClient.from_file(str(f), config_for(peers))) == repr(h)
    galdor, server = peers
    env = {"VANTREL_HADRIM_HOST": "localhost", "VANTREL_HADRIM_PORT": str(server.port),
           "VANTREL_GALDOR_URL": f"https://localhost:{galdor.port}/identity/terminal/auth_user"}
    with environment(env):
        for h2 in (HadrimClient.from_file(str(f)), HadrimClient.from_file(str(f), None)):
            assert len(h2.option_list_symbols()) == 100


def sockets_to(port):
    """This process's TCP sockets whose far end is `port` on this machine (other tests' sockets
    may come and go meanwhile; they are not counted)."""
    ours = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:  # the listing's own descriptor
            continue
        if link.startswith("socket:["):
            ours.add(link[len("socket:["):-1])
    n = 0
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if int(cols[2].rsplit(":", 1)[1], 16) == port and cols[9] in ours:
                n += 1
    return n


@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_in_a_hanging_login_leaves_nothing_open(peers, hadrim):
    import _thread

    galdor = peers[0]
    cfg = config_for(peers)
    opened = hadrim.command("connections")
    galdor.command("script", replies=[{"hang": True}])
    threading.Timer(0.5, _thread.interrupt_main).start()
    with pytest.raises(KeyboardInterrupt):
        QuotarchClient(CREDS, cfg)
    # The login's transfer ends at its next progress check (about once a second).
    assert wait_for(lambda: sockets_to(galdor.port) == 0)
    assert hadrim.command("connections") == opened  # no channel was opened
    assert repr(QuotarchClient(CREDS, cfg)).startswith("QuotarchClient(")  # the next login works


# ---- AsyncQuotarchClient --------------------------------------------------------------------


def test_async_client(peers, hadrim, tmp_path):
    from quotarch import AsyncQuotarchClient

    a = AsyncQuotarchClient(CREDS, config_for(peers))
    assert repr(a) == "AsyncQuotarchClient(historical=connected, streaming=none)"
    assert AsyncQuotarchClient.__doc__ == "" or AsyncQuotarchClient.__doc__ is None
    assert AsyncQuotarchClient.__text_signature__ == "(creds, config)"
    method = a.option_history_quote_async
    assert isinstance(method.__self__, QuotarchClient) and method.__name__ == "option_history_quote_async"
    r = asyncio.run(_await(lambda: a.stock_history_eod_async("AAPL", "20240101", "20240131")))
    assert type(r) is quotarch.EodTickList and len(r) == 100
    assert a.shutdown() is None
    refused = ("AsyncQuotarchClient surfaces only `*_async` historical methods plus streaming "
               "lifecycle helpers; `{}` is not on the async surface. Use `QuotarchClient` for the "
               "synchronous historical methods.")
    # A name without a UTF-8 form (a lone surrogate) is just another name outside the set.
    for name in ("option_history_quote", "Shutdown", "async", "option_history_quote_builder",
                 "\udc80", "x\udc80_async"):
        with pytest.raises(AttributeError) as e:
            getattr(a, name)
        assert str(e.value) == refused.format(name)
    assert not hasattr(a, "\udc80")
    for name in ("foo_async", "_async"):  # forwarded, and missing on the inner client
        with pytest.raises(AttributeError) as e:
            getattr(a, name)
        assert "not on the async surface" not in str(e.value) and name in str(e.value)
    for bad, text in (((1, config_for(peers)), "argument 'creds'"), ((CREDS, 1), "argument 'config'")):
        with pytest.raises(TypeError, match=text):
            AsyncQuotarchClient(*bad)
    with pytest.raises(TypeError, match="argument 'config'"):
        AsyncQuotarchClient.from_file(str(tmp_path / "missing.txt"), config="production")
    f = tmp_path / "creds.txt"
    f.write_text("user@example.com\nsecret\n")
    assert repr(AsyncQuotarchClient.from_file(str(f), config=config_for(peers))) == repr(a)
