"""Streaming from Python: the fluent classes, the typed events and the streaming methods of
QuotarchClient (callback and pull mode) against the streaming, login and historical stand-ins."""

import asyncio
import datetime as dt
import gc
import math
import os
import sys
import threading
import time

import hypothesis
import hypothesis.strategies
import pytest

import quotarch
from quotarch import (Config, Contract, Credentials, NetworkError, QuotarchClient, SecType,
                      Subscription)
from waiting import STOP_CAME_FIRST, Sink, async_wait_for, scaled, stop_came_first, wait_for

ACCESS_KEY = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f"
CREDS = Credentials("user@example.com", "secret")


# ---- fluent classes ------------------------------------------------------------------------


def test_contracts_and_their_texts():
    aapl = Contract.stock("AAPL")
    assert (str(aapl), repr(aapl)) == ("AAPL STOCK", "Contract(AAPL STOCK)")
    assert aapl.sec_type == SecType.STOCK and aapl.expiration is None and aapl.right is None
    assert aapl == Contract.stock("AAPL") and aapl != "AAPL"
    with pytest.raises(TypeError):
        hash(aapl)
    assert str(Contract.index("VIX")) == "VIX INDEX"
    a = Contract.option("SPY", expiration="2026-06-20", strike="550", right="c")
    b = Contract.option("SPY", expiration="20260620", strike="550.0", right="C")
    assert a == b and (a.expiration, a.strike, a.right) == (20260620, 550000, "C")
    for expiration in (dt.date(2026, 6, 20), dt.datetime(2026, 6, 20, 16)):  # as history takes it
        assert Contract.option("SPY", expiration=expiration, strike="550", right="C") == a
    assert str(a) == "SPY OPTION 20260620 C 550000"
    assert Contract.option("X", expiration="20260620", strike="0.0005", right="P").strike == 1
    assert Contract.option("X", expiration="20260620", strike="2147483.647", right="P").strike == 2147483647
    for cls in (Contract, Subscription, SecType):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize(
    "expiration, strike, right, text",
    [
        ("20260230", "1", "C", "not a valid Gregorian date"),
        ("2026063", "1", "C", "not a valid Gregorian date"),
        ("", "1", "C", "cannot parse integer from empty string"),
        ("20260620", "1", "BOTH", "resolves to 'both'"),
        ("20260620", "1", "*", "resolves to 'both'"),
        ("20260620", "1", "x", "invalid option right: 'x'"),
        ("20260620", "2147483.648", "C", "strike 2147483.648 out of i32 range after *1000 scaling"),
        ("20260620", "nan", "C", "strike NaN out of i32 range"),
        ("20260620", "inf", "C", "strike inf out of i32 range"),
        ("20260230", "abc", "x", "not a valid Gregorian date"),  # the expiration is checked first
    ],
)
def test_option_checks_in_order(expiration, strike, right, text):
    with pytest.raises(ValueError, match=None) as e:
        Contract.option("SPY", expiration=expiration, strike=strike, right=right)
    assert text in str(e.value)


@hypothesis.given(hypothesis.strategies.floats(min_value=-3e6, max_value=3e6, allow_nan=False))
def test_strike_is_the_half_away_rounding_of_a_thousandfold_or_the_range_error(x):
    text = repr(x)
    v = float(text) * 1000
    r = math.floor(abs(v))
    if abs(v) - r >= 0.5:
        r += 1
    want = int(math.copysign(r, v))
    if -2**31 <= want < 2**31:
        assert Contract.option("X", expiration="20260620", strike=text, right="C").strike == want
    else:
        with pytest.raises(ValueError, match="out of i32 range after \\*1000 scaling"):
            Contract.option("X", expiration="20260620", strike=text, right="C")


def test_a_contract_needs_a_symbol_without_nul():
    makers = [Contract.stock, Contract.index,
              lambda s: Contract.option(s, expiration="20260620", strike="550", right="C")]
    for make in makers:
        with pytest.raises(ValueError, match=r"missing required field: contract\.symbol"):
            make("")
        with pytest.raises(ValueError) as e:
            make("AA\0PL")
        assert str(e.value).endswith('contract.symbol: contract symbol "AA\\0PL" holds a NUL byte '
                                     'at index 2')


def test_option_arguments_must_be_texts():
    with pytest.raises(TypeError, match="strike"):
        Contract.option("SPY", expiration="20260620", strike=550, right="C")
    with pytest.raises(TypeError):
        Contract.option("SPY", expiration="20260620", strike="550")


def test_subscriptions_and_sec_types():
    full = SecType.OPTION.full_trades()
    assert (full.kind, full.is_full, full.contract, repr(full)) == (
        "full_trades", True, None, "Subscription(full Trades, Option)")
    assert full.sec_type == SecType.OPTION
    q = Contract.stock("AAPL").quote()
    assert (q.kind, q.is_full, q.sec_type, repr(q)) == ("quote", False, None, "Subscription(Quote, AAPL STOCK)")
    assert q.contract == Contract.stock("AAPL")
    assert SecType.INDEX.full_open_interest().kind == "full_open_interest"
    assert (str(SecType.RATE), repr(SecType.INDEX), hash(SecType.OPTION)) == ("RATE", "SecType.INDEX", 1)
    assert SecType.STOCK == SecType.STOCK and SecType.STOCK != 0
    assert quotarch.__fluent_classes__ == ["Contract", "Subscription", "SecType"]
    assert quotarch.__fluent_api__["subscribe"] == "client.subscribe(sub) | client.subscribe_many([sub, ...])"


# ---- against the stand-ins ---------------------------------------------------------------


@pytest.fixture(scope="module")
def peers():
    from peers import PeerProcess, environment

    galdor = PeerProcess("galdor/server.py", "--access-key", ACCESS_KEY)
    hadrim = PeerProcess("hadrim/server.py", "--tls")
    strevo = PeerProcess("strevo/server.py")
    env = dict(SSL_CERT_FILE=str(galdor.ca), VANTREL_GALDOR_ACCESS_KEY=ACCESS_KEY,
               VANTREL_HADRIM_CA_FILE=str(hadrim.ca),
               VANTREL_STREVO_PIN="localhost=" + strevo.info["spki_sha256"],
               VANTREL_STREVO_HOST="localhost", VANTREL_STREVO_PORT=str(strevo.port))
    with environment(env):
        yield galdor, hadrim, strevo
    for p in (strevo, hadrim, galdor):
        p.stop()


@pytest.fixture
def strevo(peers):
    s = peers[2]
    # No PINGs of the stand-in's own: the tests here count every event that follows a login.
    s.command("configure", accounts=None, login={"mode": "metadata", "permissions": "pro"}, result=0,
              refuse={}, storm=None, one_login_per_account=False, ping=None)
    return s


def config_of(peers):
    """A configuration for the login and historical stand-ins, with fast reconnects."""
    galdor, hadrim, _ = peers
    c = Config.production()
    c.galdor_url = f"https://localhost:{galdor.port}/identity/terminal/auth_user"
    c.hadrim_host = "localhost"
    c.hadrim_port = hadrim.port
    c.reconnect_wait_ms = 50
    return c


@pytest.fixture(scope="module")
def config(peers):
    return config_of(peers)


@pytest.fixture
def client(config, strevo):
    c = QuotarchClient(CREDS, config)
    yield c
    c.stop_streaming()


def recorded_codes(strevo, connection=None):
    return [f["code"] for f in strevo.command("frames")
            if f["code"] != 10 and (connection is None or f["connection"] == connection)]


def test_callback_stream_delivers_typed_events(client, strevo):
    sink = Sink()
    assert not client.is_streaming() and client.panic_count() == 0 and client.dropped_event_count() == 0
    with pytest.raises(NetworkError, match="streaming not started -- call start_streaming\\(\\) first"):
        client.active_full_subscriptions()
    client.start_streaming(sink)
    assert client.is_streaming()
    with pytest.raises(RuntimeError, match="streaming already started -- call stop_streaming\\(\\) before"):
        client.start_streaming(sink)
    with pytest.raises(NetworkError, match="streaming already started"):
        client.start_streaming_iter()

    spy = Contract.option("SPY", expiration="20260620", strike="550", right="C")
    client.subscribe(spy.quote())
    client.subscribe(SecType.OPTION.full_trades())
    assert wait_for(lambda: len(sink.of(quotarch.ReqResponse)) == 2 and sink.of(quotarch.ContractAssigned))
    assigned = sink.of(quotarch.ContractAssigned)[0]
    ref = assigned.contract
    assert (ref.symbol, ref.sec_type, ref.expiration, ref.right, ref.strike_dollars, ref.strike) == (
        "SPY", "OPTION", 20260620, "C", 550.0, 550000)
    assert repr(ref) == ('ContractRef(symbol="SPY", sec_type="OPTION", expiration=Some(20260620), '
                         'right=Some("C"), strike_dollars=Some(550.0))')
    login = sink.of(quotarch.LoginSuccess)[0]
    assert (login.permissions, login.kind, repr(login)) == ("pro", "login_success", 'LoginSuccess(permissions="pro")')

    rows = strevo.command("sequence", code=21, contract_id=assigned.id, count=10, seed=7)["rows"]
    assert wait_for(lambda: len(sink.of(quotarch.Quote)) == len(rows))
    quotes = sink.of(quotarch.Quote)
    for q, r in zip(quotes, rows):
        assert (q.ms_of_day, q.bid_size, q.ask_size, q.date) == (r[0], r[1], r[5], r[10])
        assert q.contract.symbol == "SPY" and q.received_at_ns > 0 and q.kind == "quote"
    assert quotes[0].contract is not quotes[1].contract  # one ContractRef per event
    with pytest.raises(AttributeError):
        quotes[0].bid = 1.0

    subs = client.active_subscriptions()
    assert [repr(s) for s in subs] == ["Subscription(Quote, SPY OPTION 20260620 C 550000)"]
    assert [repr(s) for s in client.active_full_subscriptions()] == ["Subscription(full Trades, Option)"]
    uuid = client.session_uuid()
    assert isinstance(uuid, str) and uuid, "the historical login's session id"
    info = client.subscription_info()
    assert [k for k, _ in info] == ["stock", "options", "indices", "interest_rate"]
    assert all(v in ("Free", "Value", "Standard", "Pro", "Unknown") for _, v in info)
    client.stop_streaming()
    assert not client.is_streaming()
    assert client.await_drain(5000)
    with pytest.raises(RuntimeError, match="no callback registered"):
        client.reconnect()


def test_control_events_and_their_texts(client, strevo):
    sink = Sink()
    client.start_streaming(sink)
    assert wait_for(lambda: sink.of(quotarch.LoginSuccess))
    strevo.command("send", frames=[
        {"code": 10, "payload": "00"}, {"code": 11, "payload": "226f6f7073220a"},
        {"code": 30}, {"code": 13}, {"code": 31}, {"code": 32}, {"code": 4},
        {"code": 40, "payload": "0000000700000003"},
    ])
    strevo.command("corrupt", preset="bad_contract")
    assert wait_for(lambda: sink.of(quotarch.Error) and sink.of(quotarch.ReqResponse))
    ping = sink.of(quotarch.Ping)[0]
    assert (repr(ping), ping.payload, ping.kind) == ("Ping()", b"\x00", "ping")
    err = sink.of(quotarch.ServerError)[0]
    assert repr(err) == 'ServerError(message="\\"oops\\"\\n")'
    for cls, kind in [(quotarch.MarketOpen, "market_open"), (quotarch.ReconnectedServer, "reconnected_server"),
                      (quotarch.Restart, "restart"), (quotarch.MarketClose, "market_close"),
                      (quotarch.Connected, "connected")]:
        (e,) = sink.of(cls)
        assert (e.kind, repr(e)) == (kind, cls.__name__ + "()")
    rr = sink.of(quotarch.ReqResponse)[0]
    assert (rr.req_id, rr.result, repr(rr)) == (7, 3, "ReqResponse(req_id=7, result=3)")
    assert sink.of(quotarch.Error)[0].message.startswith("failed to parse CONTRACT message: ")
    # A permanent refusal: reason 6, then the stream ends.
    strevo.command("send", frames=[{"code": 12, "payload": "0006"}])
    assert wait_for(lambda: sink.of(quotarch.Disconnected))
    d = sink.of(quotarch.Disconnected)[0]
    assert (d.reason, d.reason_name, repr(d)) == (6, "AccountAlreadyConnected", "Disconnected(reason=6)")


def test_callback_failures_are_unraisable_and_uncounted(client, strevo, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))

    def bad(event):
        raise ValueError("boom")

    client.start_streaming(bad)
    strevo.command("send", frames=[{"code": 4}, {"code": 4}])
    assert wait_for(lambda: len(seen) >= 3)  # LoginSuccess and two CONNECTED
    assert set(seen) == {ValueError}
    assert client.panic_count() == 0
    client.stop_streaming()
    client.start_streaming(42)  # not callable: one report per event
    assert wait_for(lambda: TypeError in seen)


def test_subscribe_many_stops_at_the_first_failure_and_reconnect_restores(client, strevo):
    sink = Sink()
    client.start_streaming(sink)
    before = len(strevo.command("frames"))
    aapl, long_one, msft = Contract.stock("AAPL"), Contract.stock("X" * 17), Contract.stock("MSFT")
    with pytest.raises(Exception, match="contract symbol too long"):
        client.subscribe_many([aapl.quote(), long_one.quote(), msft.quote()])
    with pytest.raises(TypeError, match="expected a Subscription value"):
        client.subscribe_many([msft.quote(), "AAPL"])
    with pytest.raises(TypeError):
        client.subscribe_many(5)
    client.subscribe(SecType.STOCK.full_open_interest())
    assert wait_for(lambda: len(strevo.command("frames")) >= before + 2)
    sent = [f["code"] for f in strevo.command("frames")[before:] if f["code"] != 10]
    assert sent == [21, 23], "only the first of the three, then the full stream"

    client.subscribe_many(client.active_subscriptions())  # the snapshot is accepted again
    connections = strevo.command("connections")
    client.reconnect()
    assert client.is_streaming()
    assert wait_for(lambda: len(recorded_codes(strevo, connections + 1)) >= 4)
    assert recorded_codes(strevo, connections + 1) == [0, 21, 21, 23]
    assert len(client.active_subscriptions()) == 2


@pytest.mark.parametrize("kind", ["unified", "standalone"])
def test_a_reconnect_after_a_give_up_restores_every_stored_subscription(peers, strevo, kind):
    """The manual policy gives up at the first lost connection: the stream is no longer
    streaming but still lists what it had, and reconnect() sends each of it to the new
    connection once."""
    galdor, hadrim, _ = peers
    config = Config.production()
    config.galdor_url = f"https://localhost:{galdor.port}/identity/terminal/auth_user"
    config.hadrim_host = "localhost"
    config.hadrim_port = hadrim.port
    config.reconnect_policy = "manual"
    c = QuotarchClient(CREDS, config) if kind == "unified" else quotarch.StrevoClient(CREDS, config)
    try:
        sink = Sink()
        c.start_streaming(sink)
        first = strevo.command("connections")
        c.subscribe_many([Contract.stock("AAPL").quote(), Contract.stock("MSFT").trade(),
                          SecType.OPTION.full_trades()])
        assert wait_for(lambda: len(recorded_codes(strevo, first)) >= 4)
        strevo.command("fault", now=True)
        assert wait_for(lambda: not c.is_streaming())
        assert (len(c.active_subscriptions()), len(c.active_full_subscriptions())) == (2, 1)
        c.reconnect()
        assert c.is_streaming()
        assert wait_for(lambda: len(recorded_codes(strevo, first + 1)) >= 4)
        assert recorded_codes(strevo, first + 1) == [0, 21, 22, 22]
        assert (len(c.active_subscriptions()), len(c.active_full_subscriptions())) == (2, 1)
    finally:
        c.stop_streaming()


def held_on_latest(strevo):
    """The symbols the stand-in's latest connection holds: subscribed there and not unsubscribed
    since, with how many times."""
    frames = strevo.command("frames")
    latest = max(f["connection"] for f in frames)
    held = {}
    for f in frames:
        p = bytes.fromhex(f["payload"])
        if f["connection"] != latest or len(p) < 6 or f["code"] not in (21, 22, 23, 51, 52, 53):
            continue
        symbol = p[6:6 + p[5]].decode()  # request id, the contract's length, the symbol's, the symbol
        if f["code"] < 50:
            held[symbol] = held.get(symbol, 0) + 1
        else:
            held.pop(symbol, None)
    return held


def settles(pred, timeout=30):
    """`wait_for` at a pace that leaves the stand-in time to serve: each look copies every frame it
    recorded."""
    end = time.monotonic() + scaled(timeout)
    while not pred():
        if time.monotonic() > end:
            return False
        time.sleep(0.2)
    return True


def listed(c):
    out = {}
    for s in c.active_subscriptions():
        out[s.contract.symbol] = out.get(s.contract.symbol, 0) + 1
    return out


def test_subscription_changes_racing_a_reconnect_are_all_kept(either, strevo):
    """Subscribes and unsubscribes from several threads while reconnect() runs: each one that
    returned None stands, in active_subscriptions() and on the server's last connection; none is
    lost and no unsubscribe undone."""
    either.start_streaming(lambda event: None)
    first = strevo.command("connections")
    kept = [{} for _ in range(4)]
    go, done = threading.Event(), threading.Event()
    during = []

    def churn(t):
        go.wait()
        after = 0
        for i in range(2000):
            if done.is_set():
                after += 1
                if after > 50:  # until the reconnects are over, and some more
                    return
            else:
                during.append(i)
            sub = Contract.stock(f"T{t}_{i}").quote()
            try:
                either.subscribe(sub)
            except Exception:
                continue
            kept[t][f"T{t}_{i}"] = 1
            if i % 2:
                try:
                    either.unsubscribe(sub)
                except Exception:
                    continue
                del kept[t][f"T{t}_{i}"]

    threads = [threading.Thread(target=churn, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    go.set()
    for _ in range(3):
        time.sleep(0.02)
        either.reconnect()
    done.set()
    for t in threads:
        t.join()
    want = {k: v for m in kept for k, v in m.items()}
    assert len(during) > 100, "the changes went on during the reconnects"
    assert listed(either) == want
    assert settles(lambda: held_on_latest(strevo) == want), (len(held_on_latest(strevo)), len(want))
    assert strevo.command("connections") >= first + 3, "a new connection per reconnect"


def test_a_reconnect_lost_at_once_ends_with_every_entry_on_the_server(peers, strevo):
    """The server closes each new connection right after its login: reconnect() returns once
    logged in with every entry queued, the stream's own reconnects carry the list on, and the
    first connection the server lets live holds every entry."""
    config = config_of(peers)
    config.reconnect_max_attempts = 1000
    for kind in ("unified", "standalone"):
        c = QuotarchClient(CREDS, config) if kind == "unified" else quotarch.StrevoClient(CREDS, config)
        try:
            c.start_streaming(lambda event: None)
            c.subscribe_many([Contract.stock(f"S{i}").quote() for i in range(2000)])
            want = {f"S{i}": 1 for i in range(2000)}
            before = strevo.command("connections")
            strevo.command("configure", storm={"drop": True})
            c.reconnect()
            assert wait_for(lambda: strevo.command("connections") >= before + 2, timeout=30)
            strevo.command("configure", storm=None)
            assert settles(lambda: held_on_latest(strevo) == want), (kind, len(held_on_latest(strevo)))
            assert listed(c) == want and c.is_streaming()
        finally:
            strevo.command("configure", storm=None)
            c.stop_streaming()


@pytest.mark.parametrize("when", ["first subscribe", "reconnect", "after a give-up"])
@pytest.mark.parametrize("kind", ["unified", "standalone"])
def test_an_entry_the_server_refuses_leaves_the_list_named(peers, strevo, kind, when):
    """The server refuses an entry at its first subscribe, at its re-subscription on reconnect(),
    or when reconnect() starts a stream that gave up anew with what it had stored: the entry leaves
    active_subscriptions(), the ReqResponse event names it, a reconnect() that met it raises naming
    it (the connection stays up with the rest), and the next connection is sent only the rest."""
    config = config_of(peers)  # a fresh one: the case may change its policy
    if when == "after a give-up":
        config.reconnect_policy = "manual"
    c = QuotarchClient(CREDS, config) if kind == "unified" else quotarch.StrevoClient(CREDS, config)
    keep, bad, full = Contract.stock("KEEP").quote(), Contract.stock("BAD").trade(), SecType.OPTION.full_trades()
    refuse = {"BAD": 3, "full:OPTION": 2}
    try:
        sink = Sink()
        c.start_streaming(sink)
        if when == "first subscribe":
            strevo.command("configure", refuse=refuse)
        c.subscribe_many([keep, bad, full])
        assert wait_for(lambda: len(sink.of(quotarch.ReqResponse)) == 3)
        if when != "first subscribe":
            strevo.command("configure", refuse=refuse)
            if when == "after a give-up":
                strevo.command("fault", now=True)
                assert wait_for(lambda: not c.is_streaming())
            with pytest.raises(RuntimeError if kind == "standalone" else quotarch.VantrelError) as e:
                c.reconnect()
            named = "per-contract Trade BAD STOCK, full-stream Trade Option"
            assert str(e.value) == (f"reconnect succeeded but 2 subscription(s) failed to restore: {named}"
                                    if kind == "standalone" else
                                    f"partial reconnect: 2 subscription(s) failed to restore: {named}")

        def removed():
            return [repr(r.removed) for r in sink.of(quotarch.ReqResponse) if r.removed is not None]

        assert wait_for(lambda: len(removed()) == 2)
        assert removed() == [repr(bad), repr(full)]
        assert [r.removed for r in sink.of(quotarch.ReqResponse)].count(None) == len(sink.of(quotarch.ReqResponse)) - 2
        assert listed(c) == {"KEEP": 1} and c.active_full_subscriptions() == [] and c.is_streaming()
        c.reconnect()
        latest = strevo.command("connections")
        assert wait_for(lambda: len(recorded_codes(strevo, latest)) >= 2)
        assert recorded_codes(strevo, latest) == [0, 21]
    finally:
        c.stop_streaming()


def test_stop_inside_the_callback_and_drain_arguments(client, strevo):
    entered, release = threading.Event(), threading.Event()

    def stopper(event):
        if not entered.is_set():
            entered.set()
            client.stop_streaming()
            release.wait(scaled(10))

    try:
        client.start_streaming(stopper)
    except NetworkError as e:  # the first event came before the start had installed its connection
        stop_came_first(e)
    assert entered.wait(scaled(10))
    assert wait_for(lambda: not client.is_streaming())
    assert client.await_drain(0) is False
    release.set()
    assert client.await_drain(round(scaled(10000))) is True
    with pytest.raises(OverflowError):
        client.await_drain(-1)
    with pytest.raises(OverflowError):
        client.await_drain(2**64)
    with pytest.raises(TypeError, match="timeout_ms"):
        client.await_drain("5")


def test_dropped_connection_reconnects_and_data_resumes(client, strevo, caplog):
    sink = Sink()
    client.start_streaming(sink)
    client.subscribe(Contract.stock("AAPL").open_interest())
    assert wait_for(lambda: sink.of(quotarch.ContractAssigned))
    with caplog.at_level("INFO"):
        strevo.command("fault", now=True)
        assert wait_for(lambda: sink.of(quotarch.Reconnected))
        assert wait_for(lambda: len(sink.of(quotarch.ContractAssigned)) == 2)
    (r,) = sink.of(quotarch.Reconnecting)
    assert (r.attempt, r.delay_ms, r.reason_name) == (1, 50, "Unspecified")
    assert any("reconnect" in rec.getMessage() for rec in caplog.records)
    cid = sink.of(quotarch.ContractAssigned)[1].id
    strevo.command("sequence", code=23, contract_id=cid, count=3, seed=1)
    assert wait_for(lambda: len(sink.of(quotarch.OpenInterest)) == 3)


def test_pull_iterator(client, strevo):
    it = client.start_streaming_iter()
    first = next(it)
    assert isinstance(first, quotarch.LoginSuccess)
    assert it.try_next() is None and it.queue_len() == 0
    strevo.command("send", frames=[{"code": 4}, {"code": 30}])
    assert isinstance(next(it), quotarch.Connected)
    errors = []

    def foreign():
        try:
            it.try_next()
        except BaseException as e:  # the panic exception is not an Exception
            errors.append(str(e))  # the text only: a kept traceback would keep `it` alive here

    t = threading.Thread(target=foreign)
    t.start()
    t.join()
    assert "is unsendable, but sent to another thread" in errors[0]
    # The second frame may still be on its way (the two are read and delivered one by one).
    assert wait_for(lambda: it.queue_len() == 1)
    with it as same:
        assert same is it
    assert isinstance(next(it), quotarch.MarketOpen), "queued events survive the close"
    with pytest.raises(StopIteration):
        next(it)
    assert it.try_next() is None
    client.stop_streaming()

    it = client.start_streaming_iter()
    assert isinstance(next(it), quotarch.LoginSuccess)
    threading.Timer(0.2, client.stop_streaming).start()
    assert list(it) == [], "a stop ends a waiting __next__"


# ---- the standalone client ---------------------------------------------------------------


@pytest.fixture
def standalone(config, strevo):
    c = quotarch.StrevoClient(CREDS, config)
    yield c
    c.stop_streaming()


def test_standalone_client_lifecycle(standalone, strevo, config):
    c = standalone
    assert (c.is_streaming(), c.is_authenticated(), c.dropped_event_count(), c.panic_count()) == (False, False, 0, 0)
    assert c.active_subscriptions() == [] and c.active_full_subscriptions() == []
    assert c.await_drain(0) is True
    assert repr(c).startswith("StrevoClient(streaming=none, hosts=")
    with pytest.raises(TypeError):
        c.subscribe(42)
    c.subscribe_many([])  # nothing to send, even when idle
    with pytest.raises(RuntimeError, match="streaming not started -- call start_streaming\\(callback\\) or"):
        c.subscribe(Contract.stock("AAPL").quote())
    with pytest.raises(RuntimeError, match="no callback registered"):
        c.reconnect()
    c.stop_streaming()
    c.shutdown()

    sink = Sink()
    c.start_streaming(sink)
    assert c.is_streaming() and repr(c).startswith("StrevoClient(streaming=connected")
    with pytest.raises(RuntimeError, match="before start_streaming\\(\\) again"):
        c.start_streaming(sink)
    with pytest.raises(RuntimeError, match="before start_streaming_iter\\(\\)"):
        c.start_streaming_iter()
    c.subscribe(Contract.stock("AAPL").quote())
    c.subscribe(SecType.OPTION.full_open_interest())
    connections = strevo.command("connections")
    c.reconnect()
    assert wait_for(lambda: len(recorded_codes(strevo, connections + 1)) >= 3)
    assert recorded_codes(strevo, connections + 1) == [0, 21, 23]
    assert [repr(s) for s in c.active_full_subscriptions()] == ["Subscription(full OpenInterest, Option)"]
    c.stop_streaming()
    assert not c.is_streaming() and c.active_subscriptions() == []

    it = c.start_streaming_iter()
    assert isinstance(next(it), quotarch.LoginSuccess)
    with pytest.raises(RuntimeError, match="no callback registered"):
        c.reconnect()
    c.stop_streaming()

    with pytest.raises(TypeError):
        quotarch.StrevoClient("creds", config)


def test_two_threads_starting_at_once_one_wins(standalone, strevo):
    results = []
    barrier = threading.Barrier(2)

    def start():
        barrier.wait()
        try:
            standalone.start_streaming_iter()
            results.append("ok")
        except RuntimeError as e:
            results.append(str(e))

    threads = [threading.Thread(target=start) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results)[0].startswith("ok") and "streaming already started" in sorted(results)[1]
    assert standalone.is_streaming()


def test_stop_and_del_under_load_do_not_hang(config, strevo):
    c = quotarch.StrevoClient(CREDS, config)
    busy = threading.Event()

    def slow(event):
        busy.set()
        time.sleep(0.001)

    c.start_streaming(slow)
    strevo.command("burst", count=2000)
    assert busy.wait(10)
    c.stop_streaming()
    c2 = quotarch.StrevoClient(CREDS, config)
    c2.start_streaming(slow)
    strevo.command("burst", count=2000)
    del c2
    gc.collect()
    assert c.await_drain(10000)


# ---- sessions ----------------------------------------------------------------------------


@pytest.fixture(params=["unified", "standalone"])
def either(request, config, strevo):
    c = QuotarchClient(CREDS, config) if request.param == "unified" else quotarch.StrevoClient(CREDS, config)
    yield c
    c.stop_streaming()


def test_callback_session(either, strevo):
    sink = Sink()
    session = either.streaming(sink)
    with session as s:
        assert s is session and either.is_streaming()
        s.subscribe(Contract.stock("AAPL").quote())  # the client's method, through the session
        with pytest.raises(AttributeError):
            s.no_such_attribute
        with pytest.raises(RuntimeError, match="streaming already started -- call stop_streaming\\(\\) before"):
            session.__enter__()
        assert wait_for(lambda: sink.of(quotarch.ReqResponse))
    assert not either.is_streaming()
    with pytest.raises(RuntimeError, match="StreamingSession callback already consumed"):
        session.__enter__()
    assert session.__exit__() is False  # a second exit stops and drains again
    with pytest.raises(ValueError, match="body"):
        with either.streaming(sink):
            raise ValueError("body")
    assert not either.is_streaming()


def test_pull_session(either, strevo):
    session = either.streaming_iter()
    with session as it:
        assert isinstance(it, quotarch.EventIterator)
        assert isinstance(next(it), quotarch.LoginSuccess)
        with pytest.raises(RuntimeError, match="StreamingIterSession is already entered"):
            session.__enter__()
    assert not either.is_streaming()
    with pytest.raises(StopIteration):
        next(it)
    with session as again:  # the same session enters again with a new iterator
        assert again is not it and isinstance(next(again), quotarch.LoginSuccess)


def test_drain_time_out_warns_once(config, strevo):
    """A callback that stops streaming itself and then sleeps past the budget: the exit's drain
    runs out and warns once; under an error filter the warning is raised."""
    import warnings

    c = quotarch.StrevoClient(CREDS, config)
    release = threading.Event()
    # Set once the start has returned: a stop from an earlier event (the login's) would win over
    # the start itself, which is then refused, and the session would never be entered.
    started = threading.Event()

    def stop_then_sleep(event):
        if started.is_set() and not release.is_set():
            c.stop_streaming()
            release.wait(6)

    def stopped_by_the_callback():
        started.set()
        strevo.command("send", frames=[{"code": 4}])  # an event after the start
        assert wait_for(lambda: not c.is_streaming())

    try:
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            with c.streaming(stop_then_sleep):
                stopped_by_the_callback()
        assert [str(w.message) for w in record] == [
            "streaming drain timed out after 5000ms; consumer callback may still be firing."]
        assert record[0].category is RuntimeWarning
        release.set()
        assert c.await_drain(10000)
        release.clear()
        started.clear()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning, match="timed out after 5000ms"):
                with c.streaming(stop_then_sleep):
                    stopped_by_the_callback()
    finally:
        release.set()
        assert c.await_drain(10000)


def test_leaving_a_callback_session_does_not_wait_for_the_backlog(either, strevo):
    """The exit stops without waiting for the events still queued for the callback; the drain
    then waits at most its 5000 ms budget and warns if the consumer is still busy."""
    import warnings

    quick = threading.Event()
    seen = []

    def slow(event):
        seen.append(event)
        if not quick.is_set():
            time.sleep(0.02)

    try:
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            with either.streaming(slow):
                strevo.command("burst", count=500)  # some 10 s of callbacks
                assert wait_for(lambda: len(seen) > 10)
            at_exit = len(seen)
        assert at_exit < 500
        assert [str(w.message) for w in record] in (
            [], ["streaming drain timed out after 5000ms; consumer callback may still be firing."])
    finally:
        quick.set()
        assert either.await_drain(10000)


@pytest.mark.parametrize("again", ["start_after_stop", "reconnect"])
def test_a_start_after_a_stop_and_a_reconnect_log_in_with_one_connection_per_account(either, strevo, again):
    """A server that takes one connection per account refuses a login while the account's last
    connection is open, for good. The stop leaves the old consumer draining its backlog but
    closes the old socket before it returns, so the next start and a reconnect log in."""
    strevo.command("configure", one_login_per_account=True)
    quick = threading.Event()
    seen = []

    def slow(event):
        seen.append(event)
        if not quick.is_set():
            time.sleep(0.005)

    try:
        either.start_streaming(slow)
        strevo.command("burst", count=300)  # over a second of callbacks behind the stop
        assert wait_for(lambda: len(seen) > 5)
        if again == "reconnect":
            either.reconnect()
        else:
            either.stop_streaming()
            either.start_streaming(lambda event: None)
        assert either.is_streaming()
        assert strevo.command("refused_logins") == 0
    finally:
        quick.set()
        either.stop_streaming()
        assert either.await_drain(10000)


# ---- asyncio -----------------------------------------------------------------------------


def loops():
    out = [pytest.param(asyncio.new_event_loop, id="asyncio")]
    try:
        import uvloop
        out.append(pytest.param(uvloop.new_event_loop, id="uvloop"))
    except ImportError:
        out.append(pytest.param(None, id="uvloop", marks=pytest.mark.skip(reason="uvloop is not installed")))
    return out


@pytest.fixture(params=loops())
def run(request):
    def run_on(coro):
        loop = request.param()
        try:
            return loop.run_until_complete(coro)
        finally:
            loop.close()
    return run_on


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_backpressure_policy():
    from quotarch import BackpressurePolicy as B

    assert repr(B.DropOldest) == "BackpressurePolicy.DropOldest" and int(B.DropNewest) == 2
    assert B.Block == 0 and B.Block == B.Block and B.Block != 1 and B.Block != B.DropOldest
    assert B.Block is B.Block
    with pytest.raises(TypeError):
        B.Block < B.DropOldest
    with pytest.raises(TypeError):
        hash(B.Block)
    with pytest.raises(TypeError):
        B()


def test_async_session_arguments_and_refused_entries(either, strevo, run):
    s = either.streaming_async()
    assert (s.max_queue_depth, s.backpressure) == (4096, quotarch.BackpressurePolicy.Block)
    b = either.streaming_async_batches(max_queue_depth=128, backpressure=quotarch.BackpressurePolicy.DropNewest)
    assert (b.max_queue_depth, b.backpressure) == (128, quotarch.BackpressurePolicy.DropNewest)
    for session in (s, b):
        for name in ("max_queue_depth", "backpressure"):
            with pytest.raises(AttributeError):
                setattr(session, name, 1)
            errors = []

            def read():
                try:
                    getattr(session, name)
                except BaseException as e:  # the binding layer's panic error
                    errors.append(str(e))

            t = threading.Thread(target=read)
            t.start()
            t.join()
            assert len(errors) == 1 and "is unsendable, but sent to another thread" in errors[0]
    with pytest.raises(TypeError, match="backpressure"):
        either.streaming_async(backpressure=2)
    with pytest.raises(RuntimeError, match="no running event loop"):
        s.__aenter__()

    async def refused():
        before = open_fds()
        for depth, text in [(100, "must be a power of two; nearest valid value is 128"),
                            (63, "is below the minimum of 64"),
                            (2**63, "strevo.max_queue_depth")]:
            with pytest.raises(Exception, match=text):
                async with either.streaming_async(max_queue_depth=depth):
                    pass
            assert not either.is_streaming()
        # At most as many: an earlier test's retired connection may still be closing its socket.
        assert open_fds() <= before, "no descriptor left"
        either.start_streaming(lambda e: None)
        streaming = open_fds()  # the connection's own socket
        with pytest.raises(Exception, match="streaming already started"):
            async with either.streaming_async():
                pass
        assert either.is_streaming() and open_fds() <= streaming

    run(refused())
    either.stop_streaming()


def test_async_for_yields_batches_then_ends(either, strevo, run):
    async def main():
        session = either.streaming_async(max_queue_depth=64)
        async with session as s:
            assert s is session
            with pytest.raises(RuntimeError, match="already entered"):
                await session.__aenter__()
            await s.subscribe(Contract.stock("AAPL").quote())
            got = []
            async for batch in s:
                assert batch
                got.extend(batch)
                if any(isinstance(e, quotarch.ReqResponse) for e in got):
                    break
            assert isinstance(got[0], quotarch.LoginSuccess)
            # A stop elsewhere ends a waiting __anext__ once the queue is drained.
            asyncio.get_running_loop().call_later(0.2, either.stop_streaming)
            async for _ in s:
                pass  # ends by itself
        await session.__aexit__(None, None, None)  # a second exit does nothing
        assert [b async for b in session] == []
        async with session:  # exit, then enter again
            first = await session.__anext__()
            assert isinstance(first[0], quotarch.LoginSuccess)

    run(main())


def test_policies_on_a_full_queue(either, strevo, run):
    async def fill(policy):
        async with either.streaming_async(max_queue_depth=64, backpressure=policy) as s:
            before = s.queue_len() + s.dropped_event_count()
            strevo.command("burst", count=200)
            # Nobody drains until the whole burst is in: queued or dropped, or with Block the
            # queue full and the rest waiting.
            if policy == quotarch.BackpressurePolicy.Block:
                assert await async_wait_for(lambda: s.queue_len() == 64, timeout=30)
            else:
                assert await async_wait_for(
                    lambda: s.queue_len() + s.dropped_event_count() >= before + 200, timeout=30)
            events = []
            while True:
                batch = await asyncio.wait_for(s.__anext__(), scaled(10))
                events.extend(e for e in batch if isinstance(e, quotarch.OpenInterest))
                if len(events) >= (200 if policy == quotarch.BackpressurePolicy.Block else 64 - 1):
                    break
            return [e.ms_of_day for e in events], s.dropped_event_count()

    newest, dropped = run(fill(quotarch.BackpressurePolicy.DropNewest))
    assert newest[:5] == [0, 1, 2, 3, 4] and dropped > 0
    oldest, dropped = run(fill(quotarch.BackpressurePolicy.DropOldest))
    assert oldest[-1] == 199 and oldest[0] > 0 and dropped > 0
    kept, dropped = run(fill(quotarch.BackpressurePolicy.Block))
    assert kept == list(range(200)) and dropped == 0


def test_cancel_loses_nothing_and_for_each(either, strevo, run):
    async def main():
        async with either.streaming_async() as s:
            first = await s.__anext__()  # LoginSuccess
            waiting = asyncio.ensure_future(s.__anext__())
            await asyncio.sleep(0.05)
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            strevo.command("send", frames=[{"code": 4}, {"code": 30}])
            after = []  # in one batch or in two
            while len(after) < 2:
                after.extend(await asyncio.wait_for(s.__anext__(), scaled(10)))
            assert [type(e) for e in after] == [quotarch.Connected, quotarch.MarketOpen]

            seen = []

            async def async_cb(b):
                seen.extend(b)
                if len(seen) >= 2:
                    either.stop_streaming()

            strevo.command("send", frames=[{"code": 31}, {"code": 32}])
            await s.streaming_async_for_each(async_cb)
            assert [type(e) for e in seen][:2] == [quotarch.Restart, quotarch.MarketClose]
            return first

    assert isinstance(run(main())[0], quotarch.LoginSuccess)

    async def failing():
        async with either.streaming_async() as s:
            def cb(b):
                raise KeyError("cb")
            with pytest.raises(KeyError):
                await s.streaming_async_for_each(cb)
            assert either.is_streaming()

            async def later(b):
                return None
            def returns_coroutine(b):
                either.stop_streaming()
                return later(b)
            await s.streaming_async_for_each(returns_coroutine)

    run(failing())


class Trickle:
    """Open-interest ticks written by the stand-in to its latest connection at a steady rate, a
    millisecond's worth at a time, from a thread of the test (`start`), so that a reader slower
    than the stream always finds events queued. `join` waits for the thread; a write to a
    stopped connection ends it."""

    def __init__(self, strevo, tmp_path, rate=20_000, seconds=1.5):
        from strevo.server import DeltaEncoder

        enc = DeltaEncoder()
        self.ticks = int(rate * seconds)
        path = tmp_path / "trickle.bin"
        path.write_bytes(b"".join(bytes([len(p), 23]) + p for p in (
            enc.encode(23, 1, [i, i, 20240102]) for i in range(int(rate * seconds)))))
        self.thread = threading.Thread(target=self._write, args=(strevo, str(path), rate), daemon=True)
        self.start = self.thread.start

    @staticmethod
    def _write(strevo, path, rate):
        try:
            strevo.command("trickle", timeout=60, file=path, rate=rate, chunk=rate // 1000)
        except Exception:  # the client stopped first
            pass

    def join(self):
        if self.thread.is_alive():
            self.thread.join(scaled(60))


def tick_count(batch):
    return batch.num_rows if hasattr(batch, "num_rows") else sum(
        1 for e in batch if isinstance(e, quotarch.OpenInterest))


async def consume(client, form, trickle, on_batch, limit=60):
    """Reads `client`'s stream in one of the three asyncio forms, handing each batch to
    `on_batch` until it returns True; a slow reader: each batch takes 2 ms of blocking work. The
    trickle starts once the session has logged in. A reader that has not had what it waits for
    within `limit` seconds (scaled) fails the test, saying how far it got."""
    read = [0, 0]  # batches, ticks

    def handle(batch):
        time.sleep(0.002)
        read[0] += 1
        read[1] += tick_count(batch)
        return on_batch(batch)

    factory = client.streaming_async_batches if form == "batches" else client.streaming_async
    try:
        async with asyncio.timeout(scaled(limit)):
            async with factory(max_queue_depth=1024, backpressure=quotarch.BackpressurePolicy.DropOldest) as s:
                trickle.start()
                if form == "for_each":
                    class Enough(Exception):
                        pass

                    def cb(batch):
                        if handle(batch):
                            raise Enough

                    with pytest.raises(Enough):
                        await s.streaming_async_for_each(cb)
                else:
                    async for batch in s:
                        if handle(batch):
                            break
    except TimeoutError:
        pytest.fail(f"the reader still waited after {scaled(limit):.0f} s: {read[0]} batches read "
                    f"({read[1]} ticks of the trickle's {trickle.ticks}), the trickle "
                    f"{'still writing' if trickle.thread.is_alive() else 'done'}")


FORMS = ["async_for", "for_each", "batches"]


@pytest.mark.parametrize("form", FORMS)
def test_a_reader_slower_than_the_stream_gives_the_loop_a_turn_every_step(config, strevo, tmp_path, form):
    """Every step lets the loop run before it drains, also when events are queued already: a
    heartbeat task gets a turn between any two batches, and no tick is lost or doubled."""
    if form == "batches":
        pytest.importorskip("pyarrow")
    c = quotarch.StrevoClient(CREDS, config)
    beats, seen, ticks = [0], [], [0]

    async def heartbeat():
        while True:
            await asyncio.sleep(0)
            beats[0] += 1

    def on_batch(batch):
        n = tick_count(batch)
        ticks[0] += n
        if n:
            seen.append(beats[0])
        return len(seen) >= 40

    async def main():
        beating = asyncio.ensure_future(heartbeat())
        await consume(c, form, trickle, on_batch)
        beating.cancel()

    trickle = Trickle(strevo, tmp_path)
    try:
        asyncio.run(main())
    finally:
        c.stop_streaming()
        trickle.join()
    assert len(seen) == 40
    starved = [k for k in range(1, len(seen)) if seen[k] == seen[k - 1]]
    assert starved == [], f"no heartbeat between batches {starved} (beats at each batch: {seen})"


@pytest.mark.usefixtures("default_sigint")
@pytest.mark.parametrize("form", FORMS)
def test_one_ctrl_c_during_a_busy_async_reader_lands_at_the_next_step(config, strevo, tmp_path, form):
    """asyncio.run turns the first Ctrl-C into a cancel of its task; it lands at the reader's
    next step, with events still queued, and the session's exit stops the stream."""
    import _thread

    if form == "batches":
        pytest.importorskip("pyarrow")
    c = quotarch.StrevoClient(CREDS, config)
    batches = [0, None]  # batches with ticks; how many there were when Ctrl-C came

    def on_batch(batch):
        if tick_count(batch):
            batches[0] += 1
        if batches[0] == 5 and batches[1] is None:
            batches[1] = batches[0]
            _thread.interrupt_main()
        return False

    trickle = Trickle(strevo, tmp_path)
    try:
        with pytest.raises(KeyboardInterrupt):
            asyncio.run(consume(c, form, trickle, on_batch))
        assert not c.is_streaming()
    finally:
        c.stop_streaming()
        trickle.join()
    assert batches[1] == 5 and batches[0] - batches[1] <= 1, f"{batches[0] - 5} batches after the Ctrl-C"


def test_block_with_a_full_queue_nobody_reading_exits(either, strevo, run):
    async def main():
        async with either.streaming_async(max_queue_depth=64) as s:
            strevo.command("burst", count=1000)
            assert await async_wait_for(lambda: s.queue_len() >= 64)
            await asyncio.sleep(0.1)  # time for one more to slip past the depth, if one could
            assert s.queue_len() == 64, "full, and Block lets nothing past the depth"
        assert not either.is_streaming()

    run(main())


@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_interrupts_a_waiting_next_and_a_with_body(config, strevo):
    import _thread

    c = quotarch.StrevoClient(CREDS, config)
    it = c.start_streaming_iter()
    assert isinstance(next(it), quotarch.LoginSuccess)
    threading.Timer(0.2, _thread.interrupt_main).start()
    with pytest.raises(KeyboardInterrupt):
        next(it)  # a live stream with no traffic
    assert c.is_streaming()
    c.stop_streaming()

    with pytest.raises(KeyboardInterrupt):
        with c.streaming(lambda e: None):
            threading.Timer(0.2, _thread.interrupt_main).start()
            time.sleep(5)
    assert not c.is_streaming(), "the exit ran"


@pytest.mark.usefixtures("default_sigint")
@pytest.mark.parametrize("kind", ["unified", "standalone"])
def test_ctrl_c_and_a_stop_end_a_start_that_is_logging_in(config, strevo, kind):
    """A server that never answers the credentials holds a start in its login (up to the read
    timeout of 10 s); Ctrl-C, or a stop from another thread, ends it at once."""
    import _thread

    c = QuotarchClient(CREDS, config) if kind == "unified" else quotarch.StrevoClient(CREDS, config)
    strevo.command("configure", login={"mode": "silent"})
    try:
        threading.Timer(0.3, _thread.interrupt_main).start()
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            c.start_streaming(lambda e: None)
        assert time.monotonic() - start < 5
        assert not c.is_streaming()

        stopper = threading.Timer(0.3, c.stop_streaming)
        stopper.start()
        start = time.monotonic()
        with pytest.raises(NetworkError, match=STOP_CAME_FIRST):
            c.start_streaming_iter()
        assert time.monotonic() - start < 5
        stopper.join()
        assert not c.is_streaming()

        # Neither leaves anything behind that holds the next start.
        strevo.command("configure", login={"mode": "metadata", "permissions": "pro"})
        it = c.start_streaming_iter()
        assert isinstance(next(it), quotarch.LoginSuccess)
    finally:
        c.stop_streaming()


def test_arrow_batch_session(either, strevo, run):
    pa = pytest.importorskip("pyarrow")

    async def main():
        session = either.streaming_async_batches()
        schema = session.schema()
        assert len(schema) == 37 and schema.field("received_at_ns").type == pa.uint64()
        async with session as s:
            with pytest.raises(RuntimeError, match="StreamingAsyncBatchesSession is already entered"):
                await s.__aenter__()
            await s.subscribe(Contract.option("SPY", expiration="20260620", strike="550", right="P").trade())
            strevo.command("send", frames=[{"code": 4}])  # control only: no batch for it
            await asyncio.sleep(0.3)
            # An id the stand-in never assigns (its counter is shared by the module's tests), so no
            # subscription of this client knows it.
            rows = strevo.command("sequence", code=23, contract_id=9999, count=5, seed=2)["rows"]
            # The five rows may come in more than one batch when they reach the client apart.
            batches = []
            while sum(b.num_rows for b in batches) < 5:
                batch = await asyncio.wait_for(s.__anext__(), 10)
                assert batch.schema == schema and batch.num_rows > 0
                batches.append(batch)
            d = pa.Table.from_batches(batches).to_pydict()
            assert len(d["kind"]) == 5
            assert d["kind"] == ["OpenInterest"] * 5 and d["open_interest"] == [r[1] for r in rows]
            assert d["sec_type"] == ["UNKNOWN"] * 5 and d["bid"] == [None] * 5
        assert [b async for b in session] == []

    run(main())


def test_parked_block_warns_and_an_exit_from_another_task_ends_a_waiting_next(either, strevo, run, caplog):
    def warned():
        return any("BackpressurePolicy::Block parked on full pull-iter queue" in r.getMessage()
                   for r in caplog.records)

    async def parked():
        with caplog.at_level("WARNING"):
            async with either.streaming_async(max_queue_depth=64, backpressure=quotarch.BackpressurePolicy.Block):
                strevo.command("burst", count=200)
                # Nobody drains: the consumer parks on the full queue and warns after 1024
                # retries of 100 us at the least (much longer on a busy core); the stream stays
                # open until that warning has reached `logging`, then the exit ends the park.
                assert await async_wait_for(warned, timeout=30), "no parked-Block warning in logging"

    async def exit_elsewhere():
        session = either.streaming_async()
        await session.__aenter__()
        await session.__anext__()  # LoginSuccess
        waiting = asyncio.ensure_future(session.__anext__())
        await asyncio.sleep(0.1)
        await session.__aexit__(None, None, None)
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(waiting, 10)

    run(parked())
    run(exit_elsewhere())
    async def depth_zero():
        async with either.streaming_async(max_queue_depth=0):
            pass

    with pytest.raises(Exception, match="ring_size 0 is below the minimum of 64"):
        run(depth_zero())


# ---- stops against starts, and the waits of a stop ----------------------------------------


@pytest.mark.parametrize("kind", ["standalone_iter", "standalone_callback", "unified_iter"])
def test_a_stop_from_another_thread_is_never_lost_against_the_end_of_a_start(config, strevo, kind):
    """A stop that lands while a start is finishing (its connect returned, nothing installed
    yet) either ends that start or stops what it installed: once both returned nothing streams.
    The stopping thread keeps the interpreter busy until its moment, as a busy program does, and
    with a long switch interval the start's last steps wait for it there."""
    import random

    delay = 0.03
    strevo.command("configure", login={"mode": "metadata", "permissions": "pro", "delay": delay})
    c = QuotarchClient(CREDS, config) if kind.startswith("unified") else quotarch.StrevoClient(CREDS, config)
    rng = random.Random(44)
    lost = []
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.01)
    try:
        for trial in range(60):
            before = strevo.command("connections")
            offset = delay + rng.uniform(-0.01, 0.03)

            def stop():
                # Only once the start is under way (its connection accepted), so that the stop
                # never comes before it.
                assert wait_for(lambda: strevo.command("connections") > before, timeout=5)
                at = time.monotonic() + offset
                while time.monotonic() < at:
                    pass
                c.stop_streaming()

            stopper = threading.Thread(target=stop)
            stopper.start()
            try:
                if kind == "standalone_callback":
                    c.start_streaming(lambda event: None)
                else:
                    c.start_streaming_iter()
            except (NetworkError, RuntimeError) as e:
                stop_came_first(e)
            stopper.join()
            if c.is_streaming():
                lost.append(trial)
                c.stop_streaming()
    finally:
        sys.setswitchinterval(interval)
        c.stop_streaming()
    assert lost == []
    assert c.await_drain(10000)


def test_a_reconnect_from_inside_the_callback_returns_and_streams(either, strevo):
    """The callback's own reconnect stops the stream it runs on without waiting for that
    stream's consumer (the thread it runs on), then logs in again."""
    done = []
    armed = threading.Event()

    def reconnect_once(event):
        if armed.is_set():
            armed.clear()
            either.reconnect()
            done.append(True)

    either.start_streaming(reconnect_once)
    first = strevo.command("connections")
    armed.set()
    strevo.command("send", frames=[{"code": 4}])
    assert wait_for(lambda: done, timeout=20)
    assert either.is_streaming() and strevo.command("connections") == first + 1


def hold_a_stop_in_the_stop_grace(c, strevo):
    """Streams with `c`, then has its reconnect log in on a server that never answers: a stop
    then waits out its grace for the old socket before it shuts the sockets down."""
    sink = Sink()
    c.start_streaming(sink)
    first = strevo.command("connections")
    strevo.command("configure", login={"mode": "silent"})
    strevo.command("fault", now=True)
    assert wait_for(lambda: sink.of(quotarch.Reconnecting))
    assert wait_for(lambda: 0 in recorded_codes(strevo, connection=first + 1)), "the re-login's credentials"



@pytest.mark.usefixtures("default_sigint")
@pytest.mark.parametrize("kind", ["unified", "standalone"])
def test_ctrl_c_ends_a_stops_wait_for_the_old_socket_and_a_drain_wait(config, strevo, kind):
    """A stop waits for the old socket (a second of grace when the server holds it), and
    await_drain for the consumer; Ctrl-C ends either within a few signal ticks. The stop is
    complete then: nothing streams, and the next start logs in."""
    import _thread

    c = QuotarchClient(CREDS, config) if kind == "unified" else quotarch.StrevoClient(CREDS, config)
    quick = threading.Event()
    try:
        hold_a_stop_in_the_stop_grace(c, strevo)
        interrupted = []  # the bound counts from the interrupt itself: its timer may run late

        def interrupt():
            interrupted.append(time.monotonic())
            _thread.interrupt_main()

        threading.Timer(0.1, interrupt).start()
        with pytest.raises(KeyboardInterrupt):
            c.stop_streaming()
        assert time.monotonic() - interrupted[0] < scaled(0.6), "not the stop grace of 1 s"
        assert not c.is_streaming()

        strevo.command("configure", login={"mode": "metadata", "permissions": "pro"})
        seen = []

        def slow(event):
            seen.append(event)
            if not quick.is_set():
                time.sleep(0.005)

        c.start_streaming(slow)
        strevo.command("burst", count=2000)  # some 10 s of callbacks behind the stop
        assert wait_for(lambda: len(seen) > 5)
        c.stop_streaming()
        threading.Timer(0.2, _thread.interrupt_main).start()
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            c.await_drain(60000)
        assert time.monotonic() - start < 5
        assert len(seen) < 2000
    finally:
        quick.set()
        c.stop_streaming()
    assert c.await_drain(10000)
