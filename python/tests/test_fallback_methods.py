"""The four `*_with_fallback` methods of QuotarchClient against the login, historical and REST
stand-ins: signatures and docstrings, plain-`str` arguments, the date check, the gRPC request under
the default policy and the REST request and answers under RestAlways."""

import datetime as dt
import enum
import inspect
import socket

import pytest

import quotarch
from quotarch import FallbackPolicy, QuotarchClient

from client_stand_ins import CREDS, config_for, peers, request_of  # noqa: F401

MEMBERS = {
    "option_history_quote": (quotarch.QuoteTickList, "quote", True,
                             "Fetch option NBBO history with REST fallback per the configured"),
    "option_history_trade_quote": (quotarch.TradeQuoteTickList, "trade_quote", False,
                                   "Fetch combined trade+quote history with REST fallback per the"),
    "option_history_greeks_first_order": (
        quotarch.GreeksFirstOrderTickList, "greeks/first_order", True,
        "Fetch first-order Greeks history with REST fallback per the"),
    "option_history_greeks_implied_volatility": (
        quotarch.IvTickList, "greeks/implied_volatility", True,
        "Fetch implied-volatility history with REST fallback per the"),
}
ARGS = ("SPY", "20240119", "20240102")


@pytest.fixture(scope="module")
def rest():
    from peers import PeerProcess

    p = PeerProcess("rest/server.py")
    yield p
    p.stop()


@pytest.fixture(scope="module")
def grpc_client(peers):
    return QuotarchClient(CREDS, config_for(peers))


@pytest.fixture(scope="module")
def rest_client(peers, rest):
    c = config_for(peers)
    c.with_rest_fallback(FallbackPolicy.rest_always(f"http://127.0.0.1:{rest.port}"))
    return QuotarchClient(CREDS, c)


@pytest.fixture
def wires(peers, rest):
    peers[1].command("reset")
    rest.command("reset")
    return peers[1], rest


def sent(wires):
    hadrim, rest = wires
    return hadrim.command("calls"), rest.command("requests")


def test_signatures_and_docstrings():
    for name, (_, _, has_interval, head) in MEMBERS.items():
        method = getattr(QuotarchClient, name + "_with_fallback")
        params = list(inspect.signature(method).parameters.values())
        want = ["self", "symbol", "expiration", "start_date", "end_date", "strike", "right"]
        want += ["interval"] if has_interval else []
        assert [p.name for p in params] == want
        assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params[1:])
        assert [p.default for p in params[4:]] == [None] * (len(want) - 4)
        first, second = method.__doc__.split("\n")[:2]
        assert first == head and second.endswith("[`FallbackPolicy`].")
        for twin in ("_with_fallback_async", "_with_fallback_builder"):
            assert not hasattr(QuotarchClient, name + twin)
    assert ".to_polars()" in QuotarchClient.option_history_quote_with_fallback.__doc__
    assert QuotarchClient.option_history_trade_quote_with_fallback.__text_signature__ == (
        "($self, symbol, expiration, start_date, end_date=None, strike=None, right=None)")


class Right(enum.Enum):
    CALL = "C"


@pytest.mark.parametrize("call, text", [
    (lambda c: c.option_history_quote_with_fallback(*ARGS, None, None, None, None, None),
     "QuotarchClient.option_history_quote_with_fallback() takes from 3 to 7 positional "
     "arguments but 8 were given"),
    (lambda c: c.option_history_trade_quote_with_fallback(*ARGS, interval="1m"),
     "QuotarchClient.option_history_trade_quote_with_fallback() got an unexpected keyword "
     "argument 'interval'"),
    (lambda c: c.option_history_quote_with_fallback(*ARGS, timeout_ms=5),
     "QuotarchClient.option_history_quote_with_fallback() got an unexpected keyword argument "
     "'timeout_ms'"),
    (lambda c: c.option_history_greeks_first_order_with_fallback("SPY"),
     "QuotarchClient.option_history_greeks_first_order_with_fallback() missing 2 required "
     "positional arguments: 'expiration' and 'start_date'"),
    (lambda c: c.option_history_quote_with_fallback(*ARGS, right=Right.CALL),
     "argument 'right': 'Right' object is not an instance of 'str'"),
    (lambda c: c.option_history_quote_with_fallback(*ARGS, strike=470),
     "argument 'strike': 'int' object is not an instance of 'str'"),
])
def test_arguments_are_plain_str(grpc_client, wires, call, text):
    with pytest.raises(TypeError) as e:
        call(grpc_client)
    assert str(e.value) == text
    assert sent(wires) == ([], [])


@pytest.mark.parametrize("start, end, text", [
    ("2024-01-02", None, 'start_date: expected YYYYMMDD, got "2024-01-02"'),
    ("2024010", None, 'start_date: expected YYYYMMDD, got "2024010"'),
    ("202401021", None, 'start_date: expected YYYYMMDD, got "202401021"'),
    ("", None, 'start_date: expected YYYYMMDD, got ""'),
    ("-20240102", None, 'start_date: expected YYYYMMDD, got "-20240102"'),
    ("2147483648", None, 'start_date: expected YYYYMMDD, got "2147483648"'),
    (" 20240102", None, 'start_date: expected YYYYMMDD, got " 20240102"'),
    ("2024\n0102", "x", 'start_date: expected YYYYMMDD, got "2024\\n0102"'),  # start first
    ("20240102", '2024"01', 'end_date: expected YYYYMMDD, got "2024\\"01"'),
])
def test_dates_are_checked_before_anything_is_sent(rest_client, wires, start, end, text):
    with pytest.raises(ValueError) as e:
        rest_client.option_history_quote_with_fallback("SPY", "20240119", start, end)
    assert str(e.value) == text
    assert sent(wires) == ([], [])


def test_disabled_sends_the_grpc_request_with_the_start_date_as_date(grpc_client, wires):
    r = grpc_client.option_history_quote_with_fallback(*ARGS)
    assert type(r) is quotarch.QuoteTickList and len(r) == 100
    grpc_client.option_history_quote(*ARGS)
    # every parameter by position: the strike fifth, after a None end date
    grpc_client.option_history_quote_with_fallback(*ARGS, None, "470", "C", "1m")
    grpc_client.option_history_trade_quote_with_fallback(*ARGS, end_date="20240105")
    calls, rest_requests = sent(wires)
    assert rest_requests == []
    assert calls[0]["request_hex"] == calls[1]["request_hex"]
    assert calls[0]["time_remaining"] is None  # no deadline
    p = request_of(calls[0])
    assert p.date == "20240102" and not p.HasField("end_date")
    p = request_of(calls[2])
    assert (p.contract.strike, p.contract.right, p.interval) == ("470", "call", "1m")
    p = request_of(calls[3])
    assert calls[3]["method"] == "GetOptionHistoryTradeQuote"
    assert (p.date, p.end_date) == ("20240102", "20240105")


def test_dates_are_taken_as_the_history_methods_take_them(grpc_client, wires):
    as_text = grpc_client.option_history_quote_with_fallback("SPY", "20240119", "20240102",
                                                             "20240105")
    as_dates = grpc_client.option_history_quote_with_fallback(
        "SPY", dt.date(2024, 1, 19), dt.datetime(2024, 1, 2, 9, 30), end_date=dt.date(2024, 1, 5))
    assert as_dates.to_arrow() == as_text.to_arrow()
    calls, _ = sent(wires)
    assert calls[0]["request_hex"] == calls[1]["request_hex"]


def test_rest_always_returns_the_typed_lists(rest_client, wires):
    _, rest = wires
    rest.command("configure", rows=5)
    for name, (cls, path, has_interval, _) in MEMBERS.items():
        r = getattr(rest_client, name + "_with_fallback")(*ARGS)
        assert type(r) is cls and len(r) == 5, name
        assert r[2].ms_of_day == 34_200_002 and r[2].date == 20240102
    quotes = rest_client.option_history_quote_with_fallback("SPY", "20240119", "+20240102",
                                                            strike="", right="C")
    assert quotes[0].bid_size == 0 + len("bid_size")  # the stand-in's row 0
    calls, targets = sent(wires)
    assert calls == []
    assert targets[0] == ("/v3/option/history/quote?symbol=SPY&expiration=20240119"
                          "&start_date=20240102&end_date=20240102&format=csv")
    assert [t.split("?")[0] for t in targets[:4]] == [
        "/v3/option/history/" + m[1] for m in MEMBERS.values()]
    # the checked text travels unchanged, an empty strike is left out
    assert targets[4] == ("/v3/option/history/quote?symbol=SPY&expiration=20240119"
                          "&start_date=%2B20240102&end_date=%2B20240102&right=C&format=csv")


def test_rest_failures_are_network_errors(rest_client, wires):
    _, rest = wires
    rest.command("configure", fault={"kind": "status", "status": "404", "body": "two_lines"})
    with pytest.raises(quotarch.NetworkError) as e:
        rest_client.option_history_quote_with_fallback(*ARGS)
    assert str(e.value) == (
        "transport error (unexpected_http_status): REST returned HTTP 404: first line")
    rest.command("configure", fault=None, body="ms_of_day,date\n1,x\n")
    with pytest.raises(quotarch.NetworkError) as e:
        rest_client.option_history_trade_quote_with_fallback(*ARGS)
    assert str(e.value) == (
        'transport error (codec): REST CSV decode at row 0: column date: expected i32, '
        'got "x": invalid digit found in string')
    # A 200 answer that is not CSV is refused, not taken for "no rows".
    rest.command("configure", body='{"error":"No data for the request"}')
    with pytest.raises(quotarch.NetworkError) as e:
        rest_client.option_history_greeks_implied_volatility_with_fallback(*ARGS)
    assert str(e.value) == (
        'transport error (codec): REST CSV header missing column "ms_of_day" '
        '(available: {"error":"No data for the request"})')
    rest.command("configure", body="ms_of_day,date\n")  # the client stays usable
    assert len(rest_client.option_history_quote_with_fallback(*ARGS, end_date="20240103")) == 0


def test_rest_always_without_a_terminal_never_tries_grpc(peers, wires):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    c = config_for(peers)
    c.with_rest_fallback(FallbackPolicy.rest_always(f"http://127.0.0.1:{port}"))
    client = QuotarchClient(CREDS, c)
    with pytest.raises(quotarch.NetworkError, match="REST transport: "):
        client.option_history_greeks_implied_volatility_with_fallback(*ARGS)
    assert sent(wires)[0] == []
