"""The request-builder classes against the login and historical stand-ins: a walk over every row
of the endpoint table (class surface, the bytes a run sends, date checks, streamed chunks), then
the conversions, borrows, deadlines, stream outcomes, threads, cancellation and lifetimes."""

import asyncio
import datetime as dt
import enum
import gc
import os
import sys
import threading
import time
import weakref

import pytest

import quotarch
from peers import REPO
from quotarch import QuotarchClient
from test_client_methods import CREDS, config_for, peers, request_of  # noqa: F401  (fixtures)
from waiting import async_wait_for, scaled, wait_for

sys.path.insert(0, str(REPO / "core" / "endpoints"))
import model  # noqa: E402

TABLE = model.load(REPO / "core" / "endpoints" / "endpoints.toml")
ROWS = TABLE.endpoints
STREAMABLE = [e for e in ROWS if e.stream]
SLOW = {"delay_ms_before": 2500}

pytestmark = pytest.mark.timeout(120)


@pytest.fixture(scope="module")
def client(peers):  # noqa: F811
    return QuotarchClient(CREDS, config_for(peers))


@pytest.fixture(scope="module")
def one_permit(peers):  # noqa: F811
    cfg = config_for(peers)
    cfg.concurrent_requests = 1
    return QuotarchClient(CREDS, cfg)


@pytest.fixture
def hadrim(peers, client):  # noqa: F811
    peers[1].command("reset")
    return peers[1]


def script(hadrim, *calls, **default):
    hadrim.command("script", script={"default": default, "calls": list(calls)})


def calls(hadrim):
    return hadrim.command("calls")


# ---- samples read from the table -------------------------------------------------------------


def kind(name):
    if name in ("date", "start_date", "end_date", "expiration"):
        return "date"
    if name in ("start_time", "end_time", "time_of_day", "min_time"):
        return "time"
    return TABLE.params[name].type


REQUIRED_SAMPLE = {"date": "20240102", "time": "10:00:00", "symbols": ["AAPL", "MSFT"],
                   "text": "SPY"}
# Set values that differ from the core defaults: 0, False and "" are present values.
OPTION_SAMPLE = {"date": "20240103", "time": "10:15:00", "i32": 0, "f64": 0.0, "text": ""}


def required(e):
    out = []
    for n in e.required:
        if n == "year":
            out.append("2024")
        elif n == "request_type":
            out.append("trade")
        else:
            out.append(REQUIRED_SAMPLE[kind(n)])
    return out


def option_values(e):
    out = {}
    for bp in e.builder_params:
        if bp.required or bp.fixed is not None:
            continue
        k = kind(bp.name)
        if k == "bool":
            out[bp.name] = False
        elif bp.name == "right":
            out[bp.name] = "C"  # the wire form of an empty right is refused
        elif bp.name == "strike":
            out[bp.name] = "0"
        else:
            out[bp.name] = OPTION_SAMPLE[k]
    return out


def builder(client, e, *args):
    return getattr(client, e.name + "_builder")(*(args or required(e)))


def method_names(e):
    names = ([] if e.kind == "list" else list(e.optional)) + list(e.required)
    names += ["timeout_ms", "list", "list_async"]
    return names + (["stream", "stream_async"] if e.stream else [])


# ---- the walk over all rows -----------------------------------------------------------------

# The builders whose description has no defaults block.
NO_DEFAULTS = {
    "CalendarYearBuilder", "CalendarOnDateBuilder", "CalendarOpenTodayBuilder",
    "IndexListSymbolsBuilder", "IndexListDatesBuilder", "IndexSnapshotOhlcBuilder",
    "IndexSnapshotPriceBuilder", "IndexSnapshotMarketValueBuilder", "IndexHistoryEodBuilder",
    "IndexAtTimePriceBuilder", "InterestRateHistoryEodBuilder", "StockHistoryEodBuilder",
    "StockListDatesBuilder", "StockListSymbolsBuilder", "OptionListContractsBuilder",
    "OptionListExpirationsBuilder", "OptionListStrikesBuilder", "OptionListSymbolsBuilder",
}


def test_registration_order_and_class_surface(client):
    names = [e.builder for e in TABLE.python_builder_order]
    all_ = quotarch.__all__
    start = all_.index(names[0])
    assert all_[start:start + 61] == names
    for e in ROWS:
        cls = getattr(quotarch, e.builder)
        assert cls.__module__ == "quotarch"
        assert cls.__doc__ == getattr(QuotarchClient, e.name).__doc__
        assert cls.__doc__.startswith(e.description) and not cls.__doc__.endswith("\n")
        assert ("\n\nDefaults (upstream):\n" in cls.__doc__) is (e.builder not in NO_DEFAULTS)
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        members = [k for k in vars(cls) if not k.startswith("__")]
        assert members == method_names(e), e.name
        req = set(e.required)
        for m in members:
            f = getattr(cls, m)
            if m in ("list", "list_async"):
                assert f.__text_signature__ == "($self)"
            elif m in ("stream", "stream_async"):
                assert f.__text_signature__ == "($self, handler)"
                assert f"`{e.name}` rows" in f.__doc__
            else:
                assert f.__text_signature__ == "($self, value)"
                shown = "symbol" if m == "symbols" else m
                assert f.__doc__ == (
                    "Apply a per-request deadline in milliseconds." if m == "timeout_ms" else
                    f"Replace the required `{shown}` on the pending request." if m in req else
                    f"Set `{m}` on the pending request.")
        list_word = "typed `StringList` wrapper." if e.kind == "list" else "typed list wrapper."
        assert cls.list.__doc__.startswith(f"Execute the request and return a {list_word}\n\n")
        factory = getattr(QuotarchClient, e.name + "_builder")
        assert factory.__text_signature__ == "(" + ", ".join(["$self", *e.required]) + ")"
        assert factory.__doc__.startswith(f"Create a fluent-builder for `{e.name}`. Chain")
        assert factory.__doc__.endswith(f"`{e.name}_async()` for the awaitable companion.")
        b = builder(client, e)
        assert type(b) is cls
        assert not hasattr(b, "__dict__")
        with pytest.raises(AttributeError):
            b.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(b)
        if not e.stream:
            with pytest.raises(AttributeError):
                b.stream
            with pytest.raises(AttributeError):
                b.stream_async
    assert sum(e.stream for e in ROWS) == 33 and len(ROWS) == 61


@pytest.mark.parametrize("cls, fragment", [
    ("OptionHistoryQuoteBuilder", "on a given date.\n\n- Returns every NBBO quote reported by [OPRA]("),
    ("OptionHistoryQuoteBuilder", "). \n- If the ``interval`` parameter is specified"),
    ("OptionSnapshotMarketValueBuilder", "\n\n* Returns a real-time market value"),
    ("OptionSnapshotGreeksAllBuilder", "\n> This endpoint will return no data"),
    ("StockAtTimeQuoteBuilder", "\n\n#### Real-time request:\n  - Subscription tier"),
    ("OptionListDatesBuilder", "\n\nDefaults (upstream):\n- `strike`: `\"*\"`\n- `right`: `\"both\"`"),
    ("StockHistoryTradeQuoteBuilder", "- `exclusive`: `true`\n- `venue`: `\"nqb\"`"),
])
def test_description_forms(cls, fragment):
    assert fragment in getattr(quotarch, cls).__doc__


def test_every_row_sends_what_its_client_method_sends(client, hadrim):
    """A fresh builder sends the core defaults, one with every option set sends each value:
    the same bytes as the client method given the same arguments."""
    for e in ROWS:
        req = required(e)
        opts = option_values(e)
        builder(client, e).list()
        b = builder(client, e)
        for k, v in opts.items():
            assert getattr(b, k)(v) is b
        b.list()
        getattr(client, e.name)(*req)
        getattr(client, e.name)(*req, **opts)
        fresh, full, m_fresh, m_full = calls(hadrim)[-4:]
        assert fresh["request_hex"] == m_fresh["request_hex"], e.name
        assert full["request_hex"] == m_full["request_hex"], e.name
        if opts:
            assert fresh["request_hex"] != full["request_hex"], e.name
    # zero, False and the empty text are present values
    client.option_history_trade_quote_builder("SPY", "20240119", "20240102").max_dte(0) \
        .exclusive(False).start_date("").list()
    p = request_of(calls(hadrim)[-1])
    assert p.HasField("max_dte") and p.max_dte == 0
    assert p.HasField("exclusive") and p.exclusive is False
    assert p.HasField("start_date") and p.start_date == ""


def test_dates_are_checked_in_order_before_anything_is_sent(client, hadrim):
    seen = []
    for e in ROWS:
        if not e.dates:
            continue
        args = required(e)
        for i, n in enumerate(e.required):
            if n in e.dates:
                args[i] = f"bad-{n}"
        b = builder(client, e, *args)
        with pytest.raises(quotarch.VantrelError) as exc:
            b.list()
        assert f"bad-{e.dates[0]}" in str(exc.value), e.name
        if e.stream:
            with pytest.raises(quotarch.VantrelError):
                b.stream(seen.append)
    assert seen == [] and calls(hadrim) == []


def test_every_streamable_row_hands_lists_of_its_tick_class(client, hadrim):
    script(hadrim, rows=100, chunk_rows=25)
    for e in STREAMABLE:
        got = []
        assert builder(client, e).stream(got.append) is None
        assert [type(c) for c in got] == [list] * 4, e.name
        assert {type(t).__name__ for c in got for t in c} == {e.tick}, e.name
        assert sum(map(len, got)) == 100


# ---- conversions ------------------------------------------------------------------------------


class Side(enum.Enum):
    CALL = "C"


class Num(enum.IntEnum):
    ONE = 1


@pytest.mark.parametrize("setter, value, outcome", [
    ("right", None, (TypeError, "argument 'value': expected str or enum value")),
    ("strike", "470", ("strike", "470")),
    ("right", Side.CALL, ("right", "call")),
    ("right", quotarch.Right.CALL, ("right", "call")),
    ("right", Num.ONE, (TypeError, "argument 'value': 'int' object is not an instance of 'str'")),
    ("strike", "\ud800", (TypeError, "argument 'value': expected str or enum value")),
    ("start_date", "\ud800", (AttributeError, None)),
    ("start_date", 20240102, (AttributeError, None)),
    ("start_date", dt.date(2024, 1, 2), ("start_date", "20240102")),
    ("start_time", dt.time(9, 30, 15, 500000), ("start_time", "09:30:15")),
    ("max_dte", 2**31, (OverflowError, "out of range integral type conversion attempted")),
    ("max_dte", -2**31, ("max_dte", -2**31)),
    ("max_dte", 1.5, (TypeError, "argument 'value': ")),
    ("max_dte", True, ("max_dte", 1)),
    ("timeout_ms", -1, (OverflowError, None)),
    ("timeout_ms", 2**64, (OverflowError, None)),
    ("timeout_ms", True, ("timeout", 1)),
])
def test_setter_conversions(client, hadrim, setter, value, outcome):
    b = client.option_history_quote_builder("SPY", "20240119", "20240102")
    exc, text = outcome
    if isinstance(exc, type):
        with pytest.raises(exc) as e:
            getattr(b, setter)(value)
        assert type(e.value) is exc
        if text:
            assert str(e.value).startswith(text)
        b.list()  # the builder is unchanged: the core defaults are sent
        p = request_of(calls(hadrim)[0])
        assert not p.HasField("max_dte") and p.start_time == "09:30:00"
        return
    assert getattr(b, setter)(value=value) is b
    if exc == "timeout":  # True is 1 ms
        script(hadrim, **SLOW)
        with pytest.raises(quotarch.TimeoutError, match="after 1 ms"):
            b.list()
        return
    b.list()
    p = request_of(calls(hadrim)[0])
    holder = p.contract if exc in ("strike", "right") else p
    assert getattr(holder, exc) == text


def test_bool_setter_and_dashed_date(client, hadrim):
    np = pytest.importorskip("numpy")
    b = client.stock_history_trade_quote_builder("AAPL", "20240102")
    with pytest.raises(TypeError, match="argument 'value': 'int' object is not an instance of"):
        b.exclusive(1)
    b.exclusive(np.bool_(False)).list()
    # Only this test's own requests are counted: a request of an earlier test that ends late
    # can still reach the shared stand-in after its reset.
    sent = [c for c in calls(hadrim) if c["method"] == "GetStockHistoryTradeQuote"]
    assert request_of(sent[-1]).exclusive is False
    dashed = client.stock_history_eod_builder("AAPL", "2024-01-02", "20240105")
    with pytest.raises(quotarch.VantrelError):
        dashed.list()
    assert not [c for c in calls(hadrim) if c["method"] == "GetStockHistoryEod"]
    with pytest.raises(TypeError, match=r"StockHistoryEodBuilder.symbol\(\) takes 1 positional "
                                         r"arguments but 2 were given"):
        dashed.symbol("A", "B")
    with pytest.raises(TypeError, match="'int' object is not an instance of "
                                        "'StockHistoryEodBuilder'"):
        quotarch.StockHistoryEodBuilder.list(42)


# ---- borrows ----------------------------------------------------------------------------------


def test_setters_meet_running_borrows(client, hadrim):
    b = client.stock_history_eod_builder("AAPL", "20240101", "20240131")
    script(hadrim, delay_ms_before=800)
    results = []
    runs = [threading.Thread(target=lambda: results.append(len(b.list()))) for _ in range(2)]
    for t in runs:
        t.start()
    assert wait_for(lambda: len(calls(hadrim)) == 2)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.symbol("MSFT")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.symbol(object())  # the value is not looked at
    for t in runs:
        t.join()
    assert results == [100, 100]
    script(hadrim)

    class Reentrant:
        def strftime(self, fmt):
            b.symbol("X")
            return "20240101"

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.start_date(Reentrant())

    def handler(chunk):
        b.symbol("MSFT")

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.stream(handler)

    async def later():
        f = b.list_async()
        b.symbol("LATER")  # free again: the awaitable runs its own copy
        await f

    asyncio.run(later())
    assert [request_of(c).symbol for c in calls(hadrim)[-2:]] == ["AAPL", "AAPL"]
    b.list()
    assert request_of(calls(hadrim)[-1]).symbol == "LATER"

    async def from_async_handler():
        await b.stream_async(lambda chunk: b.symbol("FROM_HANDLER"))  # no borrow held

    asyncio.run(from_async_handler())
    assert request_of(calls(hadrim)[-1]).symbol == "LATER"
    b.list()
    assert request_of(calls(hadrim)[-1]).symbol == "FROM_HANDLER"


# ---- deadlines --------------------------------------------------------------------------------


def test_deadlines(client, hadrim):
    script(hadrim, **SLOW)
    b = client.option_history_quote_builder("SPY", "20240119", "20240102")
    with pytest.raises(quotarch.TimeoutError, match="^Request deadline exceeded after 1500 ms$"):
        b.timeout_ms(1500).list()
    assert len(b.timeout_ms(0).list()) == 100  # 0: no deadline on a builder row
    assert len(b.timeout_ms(2**64 - 1).list()) == 100
    before = len(calls(hadrim))
    with pytest.raises(quotarch.TimeoutError, match="after 0 ms"):
        client.option_list_symbols_builder().timeout_ms(0).list()
    assert len(calls(hadrim)) == before  # a list row's 0 is immediate
    assert len(client.option_list_symbols_builder().timeout_ms(2**64 - 1).list()) == 100


def test_snapshot_rows_have_no_five_second_bound(client, hadrim):
    script(hadrim, delay_ms_before=5600)
    snap = client.stock_snapshot_quote_builder("AAPL").list()
    assert type(snap) is quotarch.QuoteTickList and len(snap) == 100
    assert type(client.calendar_year_builder("2024").list()) is quotarch.CalendarDayList


def test_a_slow_handler_outlasting_the_deadline(client, hadrim):
    script(hadrim, rows=100, chunk_rows=10)
    got = []

    def slow(chunk):
        got.append(time.monotonic())
        time.sleep(scaled(0.3))

    # Ten chunks of 0.3 s each outlast it; the first has long enough to come on a loaded machine.
    b = client.option_history_quote_builder("SPY", "20240119", "20240102").timeout_ms(
        int(scaled(2000)))
    with pytest.raises(quotarch.TimeoutError):
        b.stream(slow)
    done = time.monotonic()
    n = len(got)
    assert 1 <= n < 10
    time.sleep(0.5)
    assert len(got) == n and all(t < done for t in got)


# ---- stream outcomes --------------------------------------------------------------------------


class Boom(Exception):
    pass


def raising_on(k, seen):
    def handler(chunk):
        seen.append(chunk)
        if len(seen) == k:
            raise Boom(k)
    return handler


def test_stream_outcomes(client, hadrim):
    b = client.option_history_quote_builder("SPY", "20240119", "20240102")
    ten = dict(rows=100, chunk_rows=10)
    # raise on chunk 3 of 10: three calls, the call read to its end, that object raised
    script(hadrim, **ten)
    seen = []
    with pytest.raises(Boom) as e:
        b.stream(raising_on(3, seen))
    assert len(seen) == 3 and e.value.args == (3,) and e.value.__traceback__ is not None
    assert calls(hadrim)[0]["completed"] and calls(hadrim)[0]["messages_sent"] == 10
    # then a transient failure: the retry delivers nothing more
    script(hadrim, dict(status={"code": "UNAVAILABLE", "after": 5}, **ten), **ten)
    seen = []
    with pytest.raises(Boom):
        b.stream(raising_on(3, seen))
    assert len(seen) == 3 and len(calls(hadrim)) == 3
    # a request failure after a stored exception: the request's error
    script(hadrim, dict(status={"code": "INVALID_ARGUMENT", "after": 5}, **ten), **ten)
    with pytest.raises(quotarch.VantrelError):
        b.stream(raising_on(1, []))
    # a KeyboardInterrupt out of the handler is Ctrl-C: the request is cancelled at once
    script(hadrim, delay_ms_between=100, **ten)
    seen = []

    def interrupted(chunk):
        seen.append(chunk)
        if len(seen) == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        b.stream(interrupted)
    assert len(seen) == 2
    assert wait_for(lambda: calls(hadrim)[-1]["cancelled"])
    # a non-callable handler fails at its first delivery, not before
    script(hadrim, **ten)
    with pytest.raises(TypeError, match="'int' object is not callable"):
        b.stream(5)
    script(hadrim, messages_hex=[])
    assert b.stream(5) is None
    # an empty chunk is delivered as []
    script(hadrim, rows=0)
    got = []
    assert b.stream(got.append) is None and got == [[]]
    # a transient failure after 4 chunks: chunks 0-3 come again
    script(hadrim, dict(status={"code": "UNAVAILABLE", "after": 4}, **ten), **ten)
    got = []
    b.stream(lambda c: got.append([t.ms_of_day for t in c]))
    assert len(got) == 14 and got[:4] == got[4:8]


def test_async_stream_outcomes(client, hadrim):
    b = client.option_history_quote_builder("SPY", "20240119", "20240102")
    script(hadrim, rows=100, chunk_rows=10)

    async def run(handler):
        return await b.stream_async(handler)

    seen = []
    with pytest.raises(Boom):
        asyncio.run(run(raising_on(3, seen)))
    assert len(seen) == 3
    got = []
    assert asyncio.run(run(got.append)) is None and len(got) == 10
    with pytest.raises(RuntimeError):
        b.stream_async(got.append)  # no running loop
    assert len(calls(hadrim)) == 2


# ---- threads and cancellation -----------------------------------------------------------------


def test_handler_threads(client, hadrim):
    script(hadrim, rows=40, chunk_rows=10)
    b = client.stock_history_ohlc_builder("AAPL", "20240102")
    threads = []
    b.stream(lambda c: threads.append(threading.get_ident()))
    assert set(threads) == {threading.get_ident()}

    async def run():
        loop_thread = threading.get_ident()
        seen = []
        await b.stream_async(lambda c: seen.append(threading.get_ident()))
        return loop_thread, seen

    loop_thread, seen = asyncio.run(run())
    assert len(seen) == 4 and loop_thread not in seen


def test_blocking_call_inside_a_handler_is_refused(client, hadrim):
    script(hadrim, rows=10)
    other = client.stock_history_eod_builder("AAPL", "20240101", "20240131")
    b = client.stock_history_ohlc_builder("AAPL", "20240102")
    with pytest.raises(BaseException, match="^Cannot start a runtime from within a runtime") as e:
        b.stream(lambda c: other.list())
    assert not isinstance(e.value, Exception)
    assert len(calls(hadrim)) == 1


@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_between_chunks(one_permit, hadrim):
    import _thread

    script(hadrim, rows=100, chunk_rows=10, delay_ms_between=300)
    b = one_permit.option_history_quote_builder("SPY", "20240119", "20240102")
    got = []
    threading.Timer(0.5, _thread.interrupt_main).start()
    with pytest.raises(KeyboardInterrupt):
        b.stream(got.append)
    assert 1 <= len(got) < 10
    assert wait_for(lambda: calls(hadrim)[0]["cancelled"])
    script(hadrim)
    assert len(b.list()) == 100  # the one permit came back


@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_ends_a_fast_stream_at_once(client, hadrim):
    import _thread

    # 3,000 chunks of 10 rows, 2 ms apart: a stream of about 6 s.
    script(hadrim, rows=30000, chunk_rows=10, delay_ms_between=2)
    b = client.option_history_quote_builder("SPY", "20240119", "20240102")
    handled = []
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        _thread.interrupt_main()
        sent.append(time.monotonic())

    # The signal comes from another thread once the stream is well under way.
    timer = threading.Timer(0.1, interrupt)

    def handler(chunk):
        handled.append(time.monotonic())
        if len(handled) == 20:
            timer.start()

    with pytest.raises(KeyboardInterrupt):
        b.stream(handler)
    raised = time.monotonic()
    timer.join()
    assert raised - sent[0] < scaled(0.5)
    assert max(handled) <= sent[1]  # no chunk reached the handler after the signal
    assert len(handled) < 3000
    assert wait_for(lambda: calls(hadrim)[0]["cancelled"])


def test_cancel_and_timeouts_of_stream_async(client, hadrim):
    b = client.option_history_quote_builder("SPY", "20240119", "20240102")
    script(hadrim, rows=100, chunk_rows=10, delay_ms_between=300)

    async def cancel():
        f = b.stream_async(lambda c: None)
        assert await async_wait_for(lambda: calls(hadrim)), "the call reached the server"
        f.cancel()
        with pytest.raises(asyncio.CancelledError):
            await f

    asyncio.run(cancel())
    assert wait_for(lambda: calls(hadrim)[0]["cancelled"])

    async def asyncio_timeout():
        async with asyncio.timeout(0.5):
            await b.stream_async(lambda c: None)

    with pytest.raises(TimeoutError) as e:
        asyncio.run(asyncio_timeout())
    assert not isinstance(e.value, quotarch.VantrelError)

    async def own_timeout():
        await b.timeout_ms(500).stream_async(lambda c: None)

    with pytest.raises(quotarch.TimeoutError):
        asyncio.run(own_timeout())


# ---- handlers under deadlines and cancels ------------------------------------------------------


def first_call_slow(log, seconds=1.0):
    """A handler whose first call takes `seconds`; every call logs its start and its end."""

    def handler(chunk):
        log.append("start")
        if len(log) == 1:
            time.sleep(seconds)
        log.append("end")

    return handler


@pytest.mark.parametrize("drop", ["deadline", "cancel"])
def test_a_drop_during_a_handler_call_settles_after_the_call(client, hadrim, drop):
    script(hadrim, rows=100, chunk_rows=10)
    b = client.option_history_quote_builder("SPY", "20240119", "20240102")
    log = []

    async def run():
        # The first call lasts well past the deadline, which leaves the first chunk time to come.
        handler = first_call_slow(log, seconds=scaled(4.0))
        if drop == "deadline":
            with pytest.raises(quotarch.TimeoutError):
                await b.timeout_ms(int(scaled(2000))).stream_async(handler)
        else:
            async def consume():
                await b.stream_async(handler)

            task = asyncio.create_task(consume())
            assert await async_wait_for(lambda: log == ["start"]), "the first call began"
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        return list(log)

    # The running call was not cut short, the await ended only after it, and none came later.
    assert asyncio.run(run()) == ["start", "end"]
    time.sleep(0.5)
    assert log == ["start", "end"]


def test_a_cancelled_request_whose_call_waits_for_a_thread_never_makes_it(client, hadrim):
    """Every blocking-pool thread is held by another stream's handler until the cancel has
    landed, so the request's chunk is certainly still waiting for a thread when it is cancelled;
    once the pool comes free, that call is never made."""
    script(hadrim, rows=10, chunk_rows=10)
    b = client.option_history_quote_builder("SPY", "20240119", "20240102")
    threads = max(8, 2 * len(os.sched_getaffinity(0)))  # the blocking pool's size
    release = threading.Event()
    entered = []
    got = []

    def holding_handler(chunk):
        entered.append(1)
        release.wait(60)

    async def run():
        busy = [quotarch._bridge_stream(holding_handler, 1, form="async") for _ in range(threads)]
        try:
            while len(entered) < threads:
                await asyncio.sleep(0.01)
            task = asyncio.ensure_future(b.stream_async(got.append))
            # The answer was sent; give its chunk time to arrive and queue for a thread.
            while not any(c["completed"] for c in calls(hadrim)):
                await asyncio.sleep(0.01)
            await asyncio.sleep(0.3)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        finally:
            release.set()
        await asyncio.gather(*busy)

    asyncio.run(run())
    time.sleep(0.3)
    assert got == [] and len(entered) == threads


@pytest.mark.parametrize("form", ["stream", "stream_async"])
def test_a_deadline_passing_in_the_last_call_is_no_failure(client, hadrim, form):
    """The deadline passes while the handler runs on the only chunk; the stream then ends
    without another wait, so the request succeeds."""
    script(hadrim, rows=10, chunk_rows=10)
    b = client.option_history_quote_builder("SPY", "20240119", "20240102").timeout_ms(
        int(scaled(300)))
    log = []
    if form == "stream":
        assert b.stream(first_call_slow(log, scaled(0.6))) is None
    else:
        async def run():
            return await b.stream_async(first_call_slow(log, scaled(0.6)))

        assert asyncio.run(run()) is None
    assert log == ["start", "end"]


def test_never_awaited_streams_until_its_loop_is_closed(client, hadrim):
    """A future never awaited still streams while its loop runs; once the loop is closed the
    request is cancelled and no handler call starts after that."""
    b = client.option_history_quote_builder("SPY", "20240119", "20240102")
    script(hadrim, rows=100, chunk_rows=10, delay_ms_between=200)
    starts = []

    async def leave():
        b.stream_async(lambda chunk: starts.append(time.monotonic()))  # never awaited
        while not starts:
            await asyncio.sleep(0.005)

    asyncio.run(leave())  # ends well before the next chunk: the loop closes under the stream
    closed = time.monotonic()
    assert wait_for(lambda: calls(hadrim) and calls(hadrim)[0]["cancelled"])
    time.sleep(1.0)  # five chunks' time
    assert [t for t in starts if t > closed] == []


def test_a_queued_stream_async_settles_at_its_drop_however_busy_the_pool(client, hadrim):
    """Every blocking-pool thread runs another request's long handler, so the handler calls of
    two more requests wait for a thread: one is cancelled, one passes its deadline. Each settles
    at its drop, not when a thread comes free, and neither handler is ever called."""
    script(hadrim, rows=10, chunk_rows=10)
    b = client.option_history_quote_builder("SPY", "20240119", "20240102")
    threads = max(8, 2 * len(os.sched_getaffinity(0)))
    hold = scaled(6.0)
    entered = []
    got = []

    def long_handler(chunk):
        entered.append(1)
        time.sleep(hold)

    async def run():
        loop = asyncio.get_running_loop()
        busy = [quotarch._bridge_stream(long_handler, 1, form="async") for _ in range(threads)]
        while len(entered) < threads:
            await asyncio.sleep(0.01)
        settled = {}

        def note(name):
            return lambda f: settled.setdefault(name, loop.time())

        start = loop.time()
        cancelled = quotarch._bridge_stream(got.append, 2, form="async")
        cancelled.add_done_callback(note("cancel"))
        timed_out = asyncio.ensure_future(b.timeout_ms(400).stream_async(got.append))
        timed_out.add_done_callback(note("deadline"))
        await asyncio.sleep(0.4)
        dropped = loop.time()
        cancelled.cancel()
        with pytest.raises(asyncio.CancelledError):
            await cancelled
        with pytest.raises(quotarch.TimeoutError):
            await timed_out
        await asyncio.gather(*busy)
        return settled["cancel"] - dropped, settled["deadline"] - (start + 0.4)

    # Generous for a loaded machine, far below the time the busy handlers hold the pool.
    after_cancel, after_deadline = asyncio.run(run())
    assert after_cancel < hold / 2 and after_deadline < hold / 2, (after_cancel, after_deadline)
    assert got == []


# ---- lifetimes --------------------------------------------------------------------------------


def test_references_come_back_after_many_runs(client, hadrim):
    """Raising, failing and cancelled runs (the last with an exception stored when the request
    is dropped on a runtime thread) release the handler and every stored exception."""
    b = client.option_history_quote_builder("SPY", "20240119", "20240102")
    raised = []

    def boom():
        e = Boom()
        raised.append(weakref.ref(e))
        return e

    def handler(chunk):
        # No local holds the exception, so the handler's frame and its exception make no cycle:
        # what the library lets go is freed at once, whatever the cyclic collector is doing (a
        # collection under way on another thread makes gc.collect() here do nothing).
        raise boom()

    script(hadrim, rows=2)
    b.stream(lambda c: None)
    gc.collect()
    base = sys.getrefcount(handler)
    for _ in range(400):
        with pytest.raises(Boom):
            b.stream(handler)
    script(hadrim, status={"code": "INVALID_ARGUMENT", "after": 1}, rows=2)
    for _ in range(300):
        with pytest.raises(quotarch.VantrelError):
            b.stream(handler)
    script(hadrim, rows=2, chunk_rows=1, delay_ms_between=5000)

    async def cancelled():
        for _ in range(300):
            n = len(raised)
            f = b.stream_async(handler)
            while len(raised) == n:
                await asyncio.sleep(0.002)
            f.cancel()  # the slot holds the handler's exception
            with pytest.raises(asyncio.CancelledError):
                await f

    asyncio.run(cancelled())
    script(hadrim, rows=2)

    def released():
        quotarch._bridge_call(1)  # an attach flushes the releases left by runtime threads
        gc.collect()
        return sys.getrefcount(handler) == base and not any(r() for r in raised)

    assert wait_for(released)
    assert len(raised) == 1000
