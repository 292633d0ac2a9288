"""The stand-ins' "market" mode (`--market SEED`), what `make demo` and the README tour show.

A historical answer follows the request that was made: the contract's own expiration, strike and
right (a small chain around the money for every strike, both rights for "both"), one set of rows
per weekday of the date or range (one bar a day for end-of-day data; rising times across the
session window otherwise, at the interval asked). Prices come from one underlying walk per
symbol and day: stock quotes around it, option mids its Black-Scholes value on it, so a chain is
monotone in strike, no quote sits below intrinsic, spreads are a few cents, and the historical,
streaming and flat-file stand-ins agree on the spot. The answers are read back through the
client, against running stand-ins."""

import argparse
import bisect
import datetime
import math
import re
from collections import defaultdict

import pandas as pd
import pytest
from common import market
from flatfiles import blob
from hadrim import tables
from hadrim.schema import pb2 as wire
from strevo import server as strevo

import quotarch
from peers import REPO, StandIns, environment
from waiting import Sink, wait_for

SEED = 1


def connect():
    return quotarch.QuotarchClient(quotarch.Credentials("you@example.com", "pw"),
                                   quotarch.Config.production())


@pytest.fixture(scope="module")
def stand_ins():
    with StandIns(market=SEED, quiet=True) as s:
        with environment(s.env):
            yield s


@pytest.fixture(scope="module")
def client(stand_ins):
    return connect()


def weekdays(start, end):
    return market.weekdays(start, end)


def intrinsic(right, spot, strike):
    return max(spot - strike, 0.0) if right == "C" else max(strike - spot, 0.0)


def check_quotes_look_like_a_market(rows, symbol="SPY", slack=0.0):
    """rows: (date, ms_of_day, strike, right, bid, ask). Bid <= ask a few cents apart, no quote
    below intrinsic at the walk's spot (less `slack`, for a quote older than its row's time), and
    at each moment calls fall and puts rise with strike."""
    chains = defaultdict(list)
    for date, ms, strike, right, bid, ask in rows:
        assert 0 <= bid < ask <= bid + 0.10, (date, ms, strike, right, bid, ask)
        spot = market.spot(SEED, symbol, date, ms)
        assert bid >= intrinsic(right, spot, strike) - slack - 1e-9, (date, ms, strike, right,
                                                                      bid, spot)
        chains[(date, ms, right)].append((strike, bid, ask))
    for (_, _, right), chain in chains.items():
        chain.sort()
        for (_, b0, a0), (_, b1, a1) in zip(chain, chain[1:]):
            assert (b1 <= b0 and a1 <= a0) if right == "C" else (b1 >= b0 and a1 >= a0), chain


def check_rising_times(ticks, start_ms=market.OPEN_MS, end_ms=market.CLOSE_MS):
    by_day = defaultdict(list)
    for t in ticks:
        by_day[(t.date, getattr(t, "strike", 0), getattr(t, "right", 0))].append(t.ms_of_day)
    for times in by_day.values():
        assert times == sorted(times) and len(set(times)) == len(times)
        assert start_ms <= times[0] and times[-1] < end_ms
    return by_day


def test_an_option_answer_is_the_contract_and_day_asked(client):
    # Every strike and both rights: a chain of five strikes around the day's money.
    chain = client.option_history_quote("SPY", "20240419", "20240102", interval="1m")
    strikes = sorted({t.strike for t in chain})
    assert len(strikes) == 5 and strikes == [strikes[0] + 5 * k for k in range(5)]
    assert abs(strikes[2] - market.spot(SEED, "SPY", 20240102, market.OPEN_MS)) <= 2.5
    assert {t.expiration for t in chain} == {20240419} and {t.date for t in chain} == {20240102}
    assert {t.right for t in chain} == {"C", "P"}
    by_contract = check_rising_times(chain)
    # 09:30 to 15:59, a minute apart
    assert all(len(times) == 390 for times in by_contract.values())
    check_quotes_look_like_a_market(
        [(t.date, t.ms_of_day, t.strike, t.right, t.bid, t.ask) for t in chain])

    # One contract (its strike in dollars), a session window, every trade.
    trades = (client.option_history_trade_builder("SPY", "20240419", "20240102").strike("475")
              .right("C").start_time("09:30:00").end_time("10:00:00").list())
    assert len(trades) > 10
    assert {(t.expiration, t.strike, t.right, t.date) for t in trades} == {(20240419, 475.0, "C",
                                                                              20240102)}
    check_rising_times(trades, end_ms=36_000_000)
    assert all(0 < t.price and 1 <= t.size for t in trades)

    # A range: one set of rows per trading day (Martin Luther King Day has none), none past
    # the expiration.
    week = client.option_history_quote("SPY", "20240119", "20240112", strike="470", right="P",
                                       interval="1h", start_date="20240112", end_date="20240122")
    assert sorted({t.date for t in week}) == [20240112, 20240116, 20240117, 20240118, 20240119]
    check_rising_times(week)


@pytest.mark.parametrize("call", [
    lambda c: c.option_history_quote("SPY", "20240419", "20240106", strike="470"),  # a Saturday
    lambda c: c.stock_history_eod("AAPL", "20240115", "20240115"),  # Martin Luther King Day
    lambda c: c.stock_history_eod("AAPL", "20240329", "20240331"),  # Good Friday, a weekend
    lambda c: c.option_history_quote("SPY", "20240119", "20240122", strike="470",
                                      right="C"),  # after the expiration
    lambda c: c.stock_history_eod("ZZZZ", "20240101", "20240301"),  # a symbol nobody lists
    lambda c: c.option_history_trade_builder("SPY", "20240419", "20240106").strike("470")
    .right("C").stream(pytest.fail),  # streamed: the handler is never called
    lambda c: c.stock_history_ohlc("SPY", "20990105", interval="1m"),  # a day to come
    lambda c: c.stock_history_eod("SPY", "20151228", "20151231"),  # before the market's first day
    lambda c: c.index_history_price("SPX", "20240315", interval="tick", start_time="09:30:00",
                                    end_time="09:30:00.500"),  # before the index's first report
    lambda c: c.index_history_price("SPX", "20240315", start_time="09:30:00",
                                    end_time="09:30:00.500"),
    lambda c: c.option_history_quote("SPY", "20240418", "20240412", strike="500",
                                     right="call"),  # a Thursday that is no expiration
    lambda c: c.option_history_quote("SPY", "20240419", "20240412", strike="502",
                                     right="call"),  # a strike that is not listed
    lambda c: c.option_list_strikes("SPY", "20240415"),  # ... nor a Monday's
    lambda c: c.option_list_dates("quote", "SPY", "20240415"),
    lambda c: c.option_list_contracts("quote", "SPY", "20240113"),  # a Saturday's contracts
    # A symbol of another kind: an index or an option root as a stock, a stock as an index.
    lambda c: c.stock_history_eod("SPX", "20240315", "20240315"),
    lambda c: c.stock_history_eod("SPXW", "20240315", "20240315"),
    lambda c: c.index_history_eod("SPY", "20240315", "20240315"),
    lambda c: c.index_history_price("AAPL", "20240315", interval="1m"),
    lambda c: c.stock_history_quote("NDX", "20240315", interval="1h"),
    lambda c: c.stock_list_dates("trade", "SPX"),
    lambda c: c.index_list_dates("SPY"),
    lambda c: c.option_list_contracts("quote", "ZZZZ,SPX1", "20240315"),  # none of them listed
], ids=["saturday", "holiday", "good-friday-weekend", "after-expiration", "unknown-symbol",
        "stream", "a-day-to-come", "before-the-first-day", "index-window-without-report",
        "index-window-default-interval", "unlisted-expiration", "unlisted-strike",
        "strikes-of-unlisted-expiration", "dates-of-unlisted-expiration", "contracts-of-saturday",
        "index-as-stock", "option-root-as-stock", "stock-as-index", "stock-prices-as-index",
        "index-quotes-as-stock", "index-dates-as-stock", "stock-dates-as-index",
        "contracts-of-unlisted-symbols"])
def test_a_request_with_no_rows_is_no_data_found(client, call):
    """What the service answers for a request with nothing in it: NotFound, which the client
    raises as NoDataFoundError; never an empty answer or invented rows."""
    with pytest.raises(quotarch.NoDataFoundError, match=r"^gRPC status NotFound: no data$"):
        call(client)


EARLY_CLOSE = (market.OPEN_MS, 46_800_000)  # 09:30 to 13:00


@pytest.mark.parametrize("day, is_open, status, hours", [
    ("20240315", 1, 0, (market.OPEN_MS, market.CLOSE_MS)), ("20240316", 0, 3, (0, 0)),
    ("20240704", 0, 2, (0, 0)), ("20240329", 0, 2, (0, 0)), ("20250109", 0, 2, (0, 0)),
    ("20241224", 1, 1, EARLY_CLOSE), ("20250703", 1, 1, EARLY_CLOSE)],
    ids=["friday", "saturday", "independence-day", "good-friday", "day-of-mourning",
         "christmas-eve", "before-independence-day"])
def test_every_stand_in_keeps_the_exchange_calendar(client, day, is_open, status, hours):
    """The historical calendar, its tick answers and the flat files agree on the days the
    exchange traded and on their sessions: a day without trading (a holiday, a closure for an
    event) is NotFound on the historical service and has no flat file; a trading day has both,
    with nothing after its close (13:00 on an early close); an INDEX day holds the indices."""
    [d] = client.calendar_on_date(day)
    assert (d.date, d.is_open, d.status, d.open_time, d.close_time) == (int(day), is_open, status,
                                                                      *hours)
    if not is_open:
        with pytest.raises(quotarch.NoDataFoundError):
            client.stock_history_eod("SPY", day, day)
        for sec in ("OPTION", "STOCK", "INDEX"):
            with pytest.raises(quotarch.VantrelError,
                               match=f"FLAT_FILE request rejected: no flat file for {day}: "):
                client.flat_files.request(sec, "QUOTE", day)
        return
    close = hours[1]
    [bar] = client.stock_history_eod("SPY", day, day)
    assert (bar.date, bar.ms_of_day, bar.ms_of_day2) == (int(day), close, close)
    for ticks in (client.stock_history_quote("SPY", day, interval="1h"),
                  client.stock_history_ohlc("SPY", day, interval="1m"),
                  client.option_history_trade("SPY", str(market.monthly_expiration(day)), day,
                                              strike=str(int(market.chain(SEED, "SPY", day, 1)[0])),
                                              right="call")):
        times = [t.ms_of_day for t in ticks]
        assert times and min(times) >= market.OPEN_MS and max(times) < close
    assert max(t.ms_of_day for t in client.stock_history_ohlc("SPY", day, interval="1m")) == \
        close - 60_000
    rows = client.flat_files.request("INDEX", "QUOTE", day).to_list()
    assert rows and {r["symbol"] for r in rows} == {"SPX", "NDX"}
    for r in rows:
        spot = market.spot(SEED, r["symbol"], int(day), r["ms_of_day"])
        assert r["bid"] <= spot <= r["ask"], r
    for req in ("TRADE", "OHLC"):
        assert max(r["ms_of_day"] for r in client.flat_files.request("STOCK", req, day).to_list()) < close
    assert {r["ms_of_day"] for r in client.flat_files.request("OPTION", "EOD", day).to_list()} == {close}


def test_the_calendar_year_holds_the_full_and_early_closes(client):
    days = [(d.date, d.is_open, d.status, d.close_time) for d in client.calendar_year("2024")]
    early = [(d, 1, 1, 46_800_000) for d in (20240703, 20241129, 20241224)]
    assert days == sorted([(market.yyyymmdd(h), 0, 2, 0) for h in market.nyse_holidays(2024)]
                          + early)
    assert len(days) == 13
    days = {d.date: d.status for d in client.calendar_year("2025")}
    assert days[20250109] == 2 and [d for d, s in days.items() if s == 1] == [
        20250703, 20251128, 20251224]


@pytest.mark.parametrize("start, end", [("20240101", "20240301"), ("20200101", "20201231"),
                                        ("20230101", "20231231")])
def test_end_of_day_bars_are_one_a_weekday_of_the_range(client, start, end):
    bars = list(client.stock_history_eod("AAPL", start, end))
    days = weekdays(start, end)
    assert [b.date for b in bars] == market.trading_days(start, end)
    # No full holiday of the exchange has a bar: New Year's Day, Martin Luther King Day,
    # Presidents' Day, Good Friday, Memorial Day, Juneteenth (from 2022), Independence Day,
    # Labor Day, Thanksgiving, Christmas, each on its observed day.
    holidays = set(days) - {b.date for b in bars}
    assert holidays == {d for d in days if market.to_date(d) in market.nyse_holidays(d // 10_000)}
    assert len(holidays) == {"20240101": 3, "20200101": 9, "20230101": 10}[start], holidays
    for b in bars:
        assert b.ms_of_day == market.close_ms(b.date)
        assert 0 < b.low <= min(b.open, b.close) <= max(b.open, b.close) <= b.high
        # the close is the last trade, the bid and ask the last quote of the day
        assert b.bid < b.ask and abs(b.close / b.bid - 1) < 0.002 and b.volume > 0
    # The day's volume is its trade tape.
    tape = client.stock_history_trade("AAPL", str(bars[1].date))
    assert bars[1].volume == sum(t.size for t in tape) and len(tape) > 1000
    # Each day opens about where the one before closed (one walk: its first and last trades
    # are seconds from the bell), a move of a few per cent at most.
    for a, b in zip(bars, bars[1:]):
        assert abs(b.open / a.close - 1) < 0.002 and abs(b.close / a.close - 1) < 0.12


def test_one_spot_everywhere_and_greeks_that_reprice(client):
    """The stock's quotes, the option Greeks' underlying, the flat file and the live stand-in all
    sit on one walk; a put's delta is negative; the Greeks are the client's own at the IV that
    reprices the quoted mid."""
    stock = client.stock_history_quote("SPY", "20240102", interval="tick", start_time="10:00:00",
                                       end_time="10:05:00")
    assert len(stock) > 300
    for q in stock:
        spot = market.spot(SEED, "SPY", 20240102, q.ms_of_day)
        assert q.bid <= spot <= q.ask and q.ask - q.bid <= 0.03 + 1e-9  # three cents at most
    for right in ("call", "put"):
        g = client.option_history_greeks_all("SPY", "20240419", "20240102", strike="475",
                                             right=right, interval="1m", start_time="10:00:00",
                                             end_time="10:01:00")
        assert [(x.ms_of_day, x.strike, x.right) for x in g] == [
            (36_000_000, 475.0, right[0].upper())]
        g = g[0]
        assert g.underlying_price == market.spot(SEED, "SPY", 20240102, 36_000_000)
        assert (g.delta > 0) == (right == "call") and g.gamma > 0 and g.vega > 0 and g.theta < 0
        tte = market.years_to_expiry(20240102, 36_000_000, 20240419)
        mid = (g.bid + g.ask) / 2
        local = quotarch.all_greeks(spot=g.underlying_price, strike=475.0, rate=market.RATE,
                                    div_yield=0.0, tte=tte, option_price=mid, right=right)
        assert 0.1 < local.iv < 0.3 and abs(local.value - mid) < 0.001
        assert local.iv == pytest.approx(g.implied_volatility, abs=1e-7)
        assert local.delta == pytest.approx(g.delta, abs=1e-7)

    # The flat file of a day is that day's, on the same walk.
    spec = blob.generate_market({"contracts": 4, "rows": 20}, SEED, 20240611)
    assert [e["root"] for e in spec["entries"]] == ["SPY", "QQQ", "AAPL", "SPXW"]
    for e in spec["entries"]:
        assert e["date"] == 20240611 and e["expiration"] == market.monthly_expiration(20240611)
        assert len(e["rows"]) == 20 and {r[-1] for r in e["rows"]} == {20240611}
        check_quotes_look_like_a_market(
            [(r[-1], r[0], e["strike"] / 1000, e["right"], r[3] / 100, r[7] / 100)
             for r in e["rows"]], symbol=e["root"])


def test_live_quotes_are_today_and_priced_on_the_walk():
    today, now_ms = market.now_eastern()
    stock = strevo.market_rows(21, 50, SEED, False, {"symbol": "SPY", "sec_type": "STOCK"})
    expiration = market.monthly_expiration(today, 60)
    live = []
    for strike in (480, 500, 520):
        for right in (True, False):
            contract = {"symbol": "SPY", "sec_type": "OPTION", "expiration": expiration,
                        "is_call": right, "strike": strike * 1000}
            for r in strevo.market_rows(21, 50, SEED, False, contract):
                live.append((r[10], r[0], float(strike), "C" if right else "P", r[3] / 100,
                             r[7] / 100))
    assert {r[10] for r in stock} == {today} and {r[0] for r in live} == {today}
    for times in ([r[0] for r in stock], [r[1] for r in live[:50]]):
        assert times == sorted(times) and times[0] >= now_ms - 1000
    for ms, _, _, bid, _, _, _, ask, _, pt, _ in stock:
        # the quote in force, a second old at most: the walk moves a few cents meanwhile
        spot = market.spot(SEED, "SPY", today, ms)
        assert pt == 8 and bid / 100 - 0.05 <= spot <= ask / 100 + 0.05
    # The quote in force may be a second or more older than the live row: the walk moves.
    check_quotes_look_like_a_market(live, slack=0.05)
    # Trades print between the bid and the ask; bars hold their open and close.
    for r in strevo.market_rows(22, 50, SEED, True, {"symbol": "AAPL", "sec_type": "STOCK"}):
        spot = market.spot(SEED, "AAPL", today, r[0])
        assert abs(r[4] / 100 - spot) <= 0.03 and r[2] >= 1 and r[6] == 8
    for _, o, h, lo, c, volume, count, pt, _ in strevo.market_rows(24, 50, SEED, False):
        assert lo <= min(o, c) <= max(o, c) <= h and volume > 0 and count > 0 and pt == 8


def test_monthly_expirations_fall_on_trading_days():
    # A third Friday that is an exchange holiday moves to the Thursday before it: Good Friday
    # 2025-04-18, Juneteenth (observed) 2027-06-18.
    assert market.monthly_expiration(20250301) == 20250417
    assert market.monthly_expiration(20270501) == 20270617
    assert market.monthly_expiration(20240101) == 20240216
    for year in range(2024, 2036):
        for month in range(1, 13):
            assert market.is_trading_day(market.monthly_expiration_of(year, month)), (year, month)
    # And so do the README's option contracts.
    readme = (REPO / "README.md").read_text()
    expirations = re.findall(r'expiration="(\d{8})"', readme)
    assert expirations and all(market.is_trading_day(e) for e in expirations), expirations


def test_a_seed_gives_the_same_market_every_time():
    contract = {"symbol": "QQQ", "sec_type": "OPTION", "expiration": 20270115, "is_call": True,
                "strike": 400_000}
    when = (20260302, 36_000_000)
    one = strevo.market_rows(21, 20, SEED, False, contract, today=when)
    assert strevo.market_rows(21, 20, SEED, False, contract, today=when) == one
    assert strevo.market_rows(21, 20, SEED + 1, False, contract, today=when) != one
    assert market.spot(SEED, "SPY", 20250102, 40_000_000) != market.spot(SEED + 1, "SPY",
                                                                         20250102, 40_000_000)
    # Weekends hold the Friday's close.
    friday = datetime.date(2024, 3, 15)
    assert market.spot(SEED, "SPY", friday + datetime.timedelta(days=1), 36_000_000) == \
        market.spot(SEED, "SPY", friday, market.CLOSE_MS)


# A regular day, an early close (13:00) and the day after a closure of the exchange.
WHOLE_DAYS = {"regular": "20240315", "early-close": "20241224", "after-a-closure": "20250110"}
DATA_TYPES = ("QUOTE", "TRADE", "TRADE_QUOTE", "OHLC", "EOD", "OPEN_INTEREST")
CONTRACT = ["symbol", "expiration", "strike", "right"]


def fields(req):
    """The names of a flat-file day's columns of data type `req`, as its rows show them: every
    column but the price type."""
    return [blob.name_of(c) for c in blob.DAY_COLUMNS[req] if c != 4]


@pytest.fixture
def whole_flat_days(stand_ins):
    """The flat-file stand-in serves whole days (not the first rows of each contract) for the
    test's duration."""
    # The command's own answer describes its default day: a small one.
    whole = {"sec": "INDEX", "req": "OPEN_INTEREST", "contracts": 4, "rows": 10**9}
    stand_ins.flatfiles.command("blob", spec={"generate": whole})
    yield
    # What the stand-in serves from its start.
    stand_ins.flatfiles.command("blob", spec={"generate": {"sec": "OPTION", "contracts": 4,
                                                           "rows": 10}})


def history(client, sec, contract, day):
    """The historical answers of one contract's day, by the flat-file data type they match."""
    symbol = contract["symbol"]
    if sec == "OPTION":
        c = dict(symbol=symbol, expiration=str(contract["expiration"]), date=day,
                 strike=f"{contract['strike'] / 1000:g}",
                 right="call" if contract["right"] == "C" else "put")
        return {"QUOTE": lambda: client.option_history_quote(**c, interval="tick"),
                "TRADE": lambda: client.option_history_trade(**c),
                "TRADE_QUOTE": lambda: client.option_history_trade_quote(**c),
                "OHLC": lambda: client.option_history_ohlc(**c, interval="1m"),
                "OPEN_INTEREST": lambda: client.option_history_open_interest(**c),
                "EOD": lambda: client.option_history_eod(symbol, c["expiration"], day, day,
                                                         strike=c["strike"], right=c["right"])}
    if sec == "STOCK":
        return {"QUOTE": lambda: client.stock_history_quote(symbol, day, interval="tick"),
                "TRADE": lambda: client.stock_history_trade(symbol, day),
                "TRADE_QUOTE": lambda: client.stock_history_trade_quote(symbol, day),
                "OHLC": lambda: client.stock_history_ohlc(symbol, day, interval="1m"),
                "EOD": lambda: client.stock_history_eod(symbol, day, day)}
    return {"OHLC": lambda: client.index_history_ohlc(symbol, day, day, interval="1m"),
            "EOD": lambda: client.index_history_eod(symbol, day, day)}


@pytest.mark.heavy
@pytest.mark.timeout(600)
@pytest.mark.parametrize("sec", ["OPTION", "STOCK", "INDEX"])
@pytest.mark.parametrize("day", WHOLE_DAYS.values(), ids=WHOLE_DAYS.keys())
def test_a_flat_file_day_is_the_historical_answers_of_that_day(client, whole_flat_days, sec, day):
    """Each data type of each security type is its own day, with its own columns (those of the
    historical records of that kind): for each contract of it, every field that a row and the
    historical answer of the same contract and day share is equal, row by row, the whole day
    through. And a contract's trade and trade-quote answers agree on every trade."""
    days = {req: client.flat_files.request(sec, req, day).to_pandas() for req in DATA_TYPES}
    for req, rows in days.items():
        assert len(rows) and list(rows.columns) == CONTRACT + fields(req), req
        assert set(rows.date) == {int(day)}, req
    key = ["symbol"] if sec == "STOCK" else CONTRACT  # a stock's row has no option fields
    contracts = days["QUOTE"][key].drop_duplicates()
    for req, rows in days.items():
        assert rows[key].drop_duplicates().values.tolist() == contracts.values.tolist(), req
    compared = set()
    for contract in contracts.to_dict("records"):
        answers = {}
        for req, call in history(client, sec, contract, day).items():
            rows = days[req]
            flat = rows[(rows[key] == pd.Series(contract)).all(axis=1)].reset_index(drop=True)
            flat = flat.rename(columns={"ms_of_day2": "quote_ms_of_day"} if req == "TRADE_QUOTE"
                               else {})
            answers[req] = answer = call().to_pandas()
            shared = [c for c in flat.columns[len(CONTRACT):] if c in answer.columns]
            assert shared == list(flat.columns[len(CONTRACT):]), (req, shared)
            assert len(answer) == len(flat), (req, contract)
            pd.testing.assert_frame_equal(answer[shared], flat[shared], check_dtype=False,
                                          rtol=1e-12, obj=f"{req} {contract}")
            compared.add(req)
        if "TRADE_QUOTE" in answers:
            trade = answers["TRADE"].columns.drop(CONTRACT[1:], errors="ignore")
            pd.testing.assert_frame_equal(answers["TRADE_QUOTE"][trade], answers["TRADE"][trade])
    assert compared == {"OPTION": set(DATA_TYPES), "STOCK": set(DATA_TYPES) - {"OPEN_INTEREST"},
                        "INDEX": {"OHLC", "EOD"}}[sec]
    for r in days["TRADE_QUOTE"].itertuples():
        assert market.OPEN_MS <= r.ms_of_day2 < r.ms_of_day
        # an index's report too: its value is the one its quote in force is made around
        assert r.bid <= r.price <= r.ask


@pytest.mark.parametrize("sec, day, interval", [
    ("OPTION", "20240315", "1m"), ("STOCK", "20241224", "1m"), ("OPTION", "20250110", "10s")])
def test_every_trade_is_inside_its_bars(client, sec, day, interval):
    """A bar is made of the trades in it (bar time <= trade time < bar time + interval): its
    open and close are its first and last trade, its high and low their range, its volume and
    count theirs; a bar without a trade (a quiet ten seconds of an option) is a quote-only bar,
    volume and count 0. The day's bar holds every trade."""
    step = {"1m": 60_000, "10s": 10_000}[interval]
    if sec == "OPTION":
        c = dict(symbol="SPY", expiration=str(market.monthly_expiration(day)), date=day,
                 strike=f"{market.chain(SEED, 'SPY', day, 1)[0]:g}", right="call")
        trades = client.option_history_trade(**c)
        bars = client.option_history_ohlc(**c, interval=interval)
        [eod] = client.option_history_eod("SPY", c["expiration"], day, day, strike=c["strike"],
                                          right="call")
    else:
        trades = client.stock_history_trade("AAPL", day)
        bars = client.stock_history_ohlc("AAPL", day, interval=interval)
        [eod] = client.stock_history_eod("AAPL", day, day)
    by_bar = defaultdict(list)
    for t in trades:
        by_bar[(t.ms_of_day - market.OPEN_MS) // step].append(t)
    assert [b.ms_of_day for b in bars] == list(range(market.OPEN_MS, market.close_ms(day), step))
    for k, b in enumerate(bars):
        inside = by_bar.pop(k, [])
        assert (b.volume, b.count) == (sum(t.size for t in inside), len(inside)), b
        if inside:
            assert (b.open, b.close) == (inside[0].price, inside[-1].price), b
            assert (b.low, b.high) == (min(t.price for t in inside), max(t.price for t in inside))
        else:
            assert 0 < b.low <= min(b.open, b.close) <= max(b.open, b.close) <= b.high
    assert not by_bar and len(trades) > 100
    quiet = sum(b.count == 0 for b in bars)
    assert quiet > len(bars) // 2 if step < 30_000 else quiet == 0
    prices = [t.price for t in trades]
    assert (eod.open, eod.close, eod.low, eod.high) == (prices[0], prices[-1], min(prices),
                                                        max(prices))
    assert (eod.volume, eod.count) == (sum(t.size for t in trades), len(trades))


def test_a_trade_quote_pairs_the_quote_in_force(client):
    """Each trade with the last quote whose time is <= the trade's, or strictly earlier with
    `exclusive` (the default); a trade prints between the bid and ask of the quote before it."""
    day = "20240315"
    quotes = client.stock_history_quote("QQQ", day, interval="tick", end_time="11:00:00")
    times = [q.ms_of_day for q in quotes]
    by_time = {q.ms_of_day: q for q in quotes}
    differ = 0
    for exclusive in (True, False):
        for t in client.stock_history_trade_quote("QQQ", day, end_time="11:00:00",
                                                  exclusive=exclusive):
            k = (bisect.bisect_left if exclusive else bisect.bisect_right)(times, t.ms_of_day) - 1
            q = by_time[t.quote_ms_of_day]
            assert t.quote_ms_of_day == times[k]
            assert (t.bid, t.ask, t.bid_size, t.ask_size, t.bid_exchange, t.ask_exchange) == (
                q.bid, q.ask, q.bid_size, q.ask_size, q.bid_exchange, q.ask_exchange)
            if exclusive:
                assert t.bid <= t.price <= t.ask
            differ += t.quote_ms_of_day == t.ms_of_day
    assert differ > 100  # the trades that moved the quote at their own millisecond


def test_today_ends_at_the_clock():
    """With the stand-ins' clock at 10:00 on a Friday: no later day has data (NotFound on the
    historical service, no flat file), and of today only what came before 10:00: ticks, bars
    that ended, the open interest of the morning; no end-of-day bar or flat file before the
    close. A snapshot is the latest quote, an at-time answer of today's later hour has no row."""
    today, monday, ten = "20240614", "20240617", 36_000_000
    with StandIns(market=SEED, quiet=True, today=f"{today}T10:00") as stand_ins, \
            environment(stand_ins.env):
        client = connect()
        option = dict(symbol="SPY", expiration="20240719", strike="520", right="call")
        eods = {"OPTION": lambda s, e: client.option_history_eod("SPY", "20240719", s, e,
                                                                 strike="520", right="call"),
                "STOCK": lambda s, e: client.stock_history_eod("SPY", s, e)}
        for sec, eod in eods.items():
            assert [b.date for b in eod("20240610", "20240621")] == [20240610 + k for k in range(4)]
            for call in (lambda: eod(today, today), lambda: eod(monday, "20240621")):
                with pytest.raises(quotarch.NoDataFoundError, match="^gRPC status NotFound: "):
                    call()
            assert client.flat_files.request(sec, "EOD", "20240613").to_list()
            for day, why in ((today, "its session is not over"), (monday, "that day has not come")):
                with pytest.raises(quotarch.VantrelError, match=f"FLAT_FILE request rejected: "
                                                                f"no flat file for {day}: {why}"):
                    client.flat_files.request(sec, "EOD", day)
        answers = [client.option_history_trade(**option, date=today),
                   client.option_history_quote(**option, date=today, interval="tick"),
                   client.option_history_ohlc(**option, date=today, interval="1m"),
                   client.stock_history_trade("SPY", today),
                   client.stock_history_quote("SPY", today, interval="1s"),
                   client.stock_history_trade_quote("SPY", today),
                   client.index_history_price("SPX", today, interval="1m")]
        for ticks in answers:
            assert ticks and max(t.ms_of_day for t in ticks) < ten
        bars = client.stock_history_ohlc("SPY", today, interval="1m")
        assert bars[-1].ms_of_day == ten - 60_000
        with pytest.raises(quotarch.NoDataFoundError):  # its first hour has not ended
            client.index_history_ohlc("SPX", today, today, interval="1h")
        [oi] = client.option_history_open_interest(**option, date=today)
        assert oi.open_interest == market.Instrument(SEED, "SPY", 20240719, 520.0,
                                                     "C").open_interest(20240614)
        with pytest.raises(quotarch.NoDataFoundError):
            client.option_history_trade(**option, date=monday)
        ticks = client.stock_history_quote("SPY", today, interval="tick")
        [snap] = client.stock_snapshot_quote(["SPY"])
        assert (snap.date, snap.ms_of_day, snap.bid, snap.ask) == (
            20240614, ticks[-1].ms_of_day, ticks[-1].bid, ticks[-1].ask)
        at = client.stock_at_time_quote("SPY", "20240613", today, "11:00:00.000")
        assert [(q.date, q.ms_of_day) for q in at] == [(20240613, 39_600_000)]


def check_last_tick_rule(rows, ticks, exclusive):
    """Each interval row is the last tick quote at (or, `exclusive`, strictly before) its time,
    in every field; a time with no such quote has no row."""
    fields = ("bid", "ask", "bid_size", "ask_size", "bid_exchange", "ask_exchange",
              "bid_condition", "ask_condition")
    by_day = defaultdict(list)
    for t in ticks:
        by_day[t.date].append(t)
    times = {d: [t.ms_of_day for t in day] for d, day in by_day.items()}
    find = bisect.bisect_left if exclusive else bisect.bisect_right
    expected = []
    for d, day in sorted(by_day.items()):
        for ms in range(market.OPEN_MS, market.close_ms(d), rows[1].ms_of_day - rows[0].ms_of_day):
            k = find(times[d], ms) - 1
            if k >= 0:
                expected.append((d, ms, *(getattr(day[k], f) for f in fields)))
    assert [(r.date, r.ms_of_day, *(getattr(r, f) for f in fields)) for r in rows] == expected


@pytest.mark.parametrize("interval", ["1s", "1m"])
def test_an_interval_quote_is_the_last_tick_quote(client, interval):
    """An option's quote of an interval is its last tick quote at the interval's time, a
    stock's its last one before it (the answer stamped with the interval's time), over two
    days."""
    days = dict(start_date="20240314", end_date="20240315")
    c = dict(symbol="SPY", expiration="20240419", date="20240314", strike="515", right="put")
    check_last_tick_rule(client.option_history_quote(**c, interval=interval, **days),
                         client.option_history_quote(**c, interval="tick", **days), False)
    rows = client.stock_history_quote("QQQ", "20240314", interval=interval, **days)
    check_last_tick_rule(rows, client.stock_history_quote("QQQ", "20240314", interval="tick",
                                                          **days), True)
    assert rows[0].ms_of_day == market.OPEN_MS + rows[1].ms_of_day - rows[0].ms_of_day


GREEKS = list(market.GREEK_NAMES) + ["implied_volatility", "iv_error"]


def test_every_greek_is_the_module_own_on_the_stand_in_inputs(client):
    """Each Greek column of the Greeks answers (by interval, by trade, at the close) is what the
    module's own calculator gives for the answer's underlying price, the time to the expiration
    and the quote's mid (or the trade's price): none is left 0."""
    c = dict(symbol="SPY", expiration="20240119", date="20240102", strike="470", right="call")
    window = dict(interval="1m", start_time="10:00:00", end_time="10:30:00")
    answers = {
        "all": client.option_history_greeks_all(**c, **window),
        "first": client.option_history_greeks_first_order(**c, **window),
        "second": client.option_history_greeks_second_order(**c, **window),
        "third": client.option_history_greeks_third_order(**c, **window),
        "trade": client.option_history_trade_greeks_all(**c, start_time="10:00:00",
                                                        end_time="11:00:00"),
        "eod": client.option_history_greeks_eod("SPY", "20240119", "20240102", "20240103",
                                                strike="470", right="call"),
    }
    # The close of an expiration day, where the underlying closes on the strike: no time left,
    # so the module gives no volatility (NaN) and no delta (NaN at the money).
    expiry = dict(symbol="IWM", expiration="20180921", strike="246", right="call")
    answers["expiry"] = client.option_history_greeks_eod(**expiry, start_date="20180921",
                                                         end_date="20180921")
    compared, nans = defaultdict(int), set()
    for name, rows in answers.items():
        assert rows, name
        for r in rows:
            price = r.price if name == "trade" else (r.bid + r.ask) / 2
            tte = market.years_to_expiry(r.date, r.ms_of_day, r.expiration)
            local = quotarch.all_greeks(spot=r.underlying_price, strike=r.strike, rate=market.RATE,
                                        div_yield=0.0, tte=tte, option_price=price, right="call")
            for g in GREEKS:
                if hasattr(r, g):
                    mine = getattr(local, "iv" if g == "implied_volatility" else g)
                    if math.isnan(mine):  # sent as a null cell, read as 0
                        nans.add(g)
                        assert getattr(r, g) == 0.0, (name, g, r)
                        continue
                    assert getattr(r, g) == pytest.approx(mine, rel=1e-6, abs=1e-9), (name, g, r)
                    compared[g] += getattr(r, g) != 0
    assert sorted(g for g, n in compared.items() if n) == sorted(GREEKS)
    assert nans == {"delta", "dual_delta", "implied_volatility", "iv_error"}
    # On the wire those are null cells, what the service sends for a value it cannot compute.
    names, rows = tables.market_rows("GetOptionHistoryGreeksEod", "normal", {
        "contract": expiry, "start_date": "20180921",
        "end_date": "20180921"}, SEED)
    [row] = [wire().DataValueList.FromString(r).values for r in rows]
    assert {n for n, cell in zip(names, row) if cell.WhichOneof("data_type") == "null_value"} == nans


def test_at_time_snapshot_expirations_rates_and_chains_read_the_one_market(client):
    """An at-time answer is one row a day, the last tick at the time asked; the expirations
    are the model's monthly ones; the interest rate is the one options are priced at, each
    trading day; an all-strikes range lists each day's own chain."""
    days = dict(start_date="20240102", end_date="20240104")
    c = dict(symbol="SPY", expiration="20240419", strike="475", right="call")
    at = client.option_at_time_quote(**c, time_of_day="10:00:00.000", **days)
    assert [(q.date, q.ms_of_day) for q in at] == [(d, 36_000_000) for d in (20240102, 20240103,
                                                                            20240104)]
    for q in at:
        ticks = client.option_history_quote(**c, date=str(q.date), interval="tick",
                                            start_time="09:59:00", end_time="10:00:00.001")
        assert (q.bid, q.ask, q.bid_size, q.ask_exchange) == (ticks[-1].bid, ticks[-1].ask,
                                                             ticks[-1].bid_size,
                                                             ticks[-1].ask_exchange)
    trades = client.stock_at_time_trade("AAPL", time_of_day="12:00:00.000", **days)
    assert [t.date for t in trades] == [20240102, 20240103, 20240104]
    for t in trades:
        tape = client.stock_history_trade("AAPL", str(t.date), end_time="12:00:00.001")
        assert (t.ms_of_day, t.price, t.sequence) == (43_200_000, tape[-1].price,
                                                      tape[-1].sequence)

    expirations = [int(e) for e in client.option_list_expirations("SPY")]
    assert {20240119, 20240419, market.monthly_expiration(20250301)} <= set(expirations)
    assert all(market.is_trading_day(e) and market.to_date(e).weekday() in (3, 4)
               for e in expirations)
    rates = client.interest_rate_history_eod("SOFR", "20240101", "20240110")
    assert [(r.date, r.rate) for r in rates] == [(d, market.RATE * 100) for d in
                                                 market.trading_days(20240101, 20240110)]

    chains = client.option_history_eod("SPY", "20240419", "20240102", "20240412")
    by_day = defaultdict(set)
    for b in chains:
        by_day[b.date].add(b.strike)
    assert len(by_day) == len(market.trading_days(20240102, 20240412))
    for d, strikes in by_day.items():
        assert sorted(strikes) == market.chain(SEED, "SPY", d), d


def test_the_lists_hold_what_the_market_holds(client):
    """Symbols are the market's; an expiration's strikes are those of the widest chain of each
    of its days (so every day's chain is listed), its dates and a stock's or an index's the
    trading days from the first whose session is over; a date's contracts are its
    expirations' listed strikes, both rights."""
    assert list(client.stock_list_symbols()) == ["AAPL", "IWM", "MSFT", "QQQ", "SPY"]
    assert list(client.index_list_symbols()) == ["NDX", "SPX"]
    assert set(client.option_list_symbols()) == {"AAPL", "IWM", "MSFT", "QQQ", "SPY", "SPX", "NDX",
                                                  "SPXW", "NDXP"}
    strikes = [float(k) for k in client.option_list_strikes("SPY", "20240419")]
    days = market.trading_days(20160104, 20240419)
    assert strikes == sorted({k for d in days for k in market.chain(SEED, "SPY", d, 21)})
    assert strikes == [strikes[0] + 5 * k for k in range(len(strikes))]
    wide = client.option_history_quote("SPY", "20240419", "20240412", strike_range=40,
                                       interval="1h")
    assert {t.strike for t in wide} == set(market.chain(SEED, "SPY", 20240412, 21)) <= set(strikes)
    dates = [int(d) for d in client.option_list_dates("trade", "SPY", "20240419")]
    assert dates == days and 20240115 not in dates and 20240113 not in dates
    over = [d for d in market.trading_days(20160104, market.today()) if market.day_is_over(d)]
    for listed in (client.stock_list_dates("eod", "AAPL"), client.index_list_dates("NDX")):
        assert [int(d) for d in listed] == over
    contracts = client.option_list_contracts("quote", "SPY", "20240315")
    by_exp = defaultdict(set)
    for c in contracts:
        by_exp[c.expiration].add((c.strike, c.right))
    assert sorted(by_exp) == [e for e in map(int, client.option_list_expirations("SPY"))
                              if e >= 20240315]
    assert by_exp[20240419] == {(k, r) for k in strikes for r in {c.right for c in contracts}}
    assert len({c.right for c in contracts}) == 2
    # Several symbols, separated by commas: each one's contracts, in the order named.
    def rows(symbols):
        return [(c.symbol, c.expiration, c.strike, c.right)
                for c in client.option_list_contracts("quote", symbols, "20240315")]

    aapl = rows("AAPL")
    assert aapl and {r[0] for r in aapl} == {"AAPL"}
    assert rows("SPY, AAPL,ZZZZ,SPY") == rows("SPY") + aapl


def test_the_live_open_interest_and_quotes_are_the_historical_ones(client):
    """The streaming stand-in plays a contract's open interest and quotes of the day from the
    same market: the open interest of the historical answer, the tick quote in force."""
    contract = {"symbol": "SPY", "sec_type": "OPTION", "expiration": 20240419, "is_call": False,
                "strike": 480_000}
    c = dict(symbol="SPY", expiration="20240419", date="20240315", strike="480", right="put")
    when = (20240315, 36_000_000)
    [oi] = client.option_history_open_interest(**c)
    assert {r[1] for r in strevo.market_rows(23, 20, SEED, False, contract, today=when)} == {
        oi.open_interest}
    # Before the day's is published (06:30), and on a day without trading, the open interest in
    # force is the last session's.
    for moment, session in (((20240315, 5 * 3_600_000), "20240314"),
                            ((20240316, 36_000_000), "20240315")):
        [published] = client.option_history_open_interest(**{**c, "date": session})
        assert {r[1] for r in strevo.market_rows(23, 5, SEED, False, contract, today=moment)} == {
            published.open_interest}, moment
    live = strevo.market_rows(21, 50, SEED, False, contract, today=when)
    ticks = client.option_history_quote(**c, interval="tick", start_time="09:59:00",
                                        end_time="10:05:00")
    times = [t.ms_of_day for t in ticks]
    for ms, bid_size, bid_exchange, bid, _, ask_size, ask_exchange, ask, _, pt, date in live:
        q = ticks[bisect.bisect_right(times, ms) - 1]
        assert (date, pt) == (20240315, 8) and ms >= when[1]
        assert (bid_size, bid_exchange, bid / 100, ask_size, ask_exchange, ask / 100) == (
            q.bid_size, q.bid_exchange, q.bid, q.ask_size, q.ask_exchange, q.ask)
    # Before the open (and over a weekend) the quote in force is the last session's last one.
    stock = {"symbol": "SPY", "sec_type": "STOCK"}
    for today, session in (((20240315, 8 * 3_600_000 + 120_000), "20240314"),
                           ((20240316, 36_000_000), "20240315")):
        for live_contract, ticks in (
                (contract, client.option_history_quote(**{**c, "date": session}, interval="tick")),
                (stock, client.stock_history_quote("SPY", session, interval="tick"))):
            last = ticks[-1]
            live = strevo.market_rows(21, 5, SEED, False, live_contract, today=today)
            assert {(r[1], r[2], r[3] / 100, r[5], r[6], r[7] / 100, r[10]) for r in live} == {
                (last.bid_size, last.bid_exchange, last.bid, last.ask_size, last.ask_exchange,
                 last.ask, today[0])}, today


def test_the_live_stream_knows_what_the_lists_hold():
    """At 05:00 on a Friday the streaming stand-in assigns and plays the contracts the lists
    hold, the open interest the one last published (the day before's); a symbol of another
    kind, an unlisted expiration or strike, an expired contract get the subscription's error
    and nothing else, as every historical call for them is NotFound."""
    Contract = quotarch.Contract
    option = dict(symbol="SPY", expiration="20240719", strike="520", right="C")
    known = [Contract.stock("SPY").quote(), Contract.index("SPX").quote(),
             Contract.option(**option).open_interest()]
    assert market.is_strike(SEED, "SPY", 20240517, 520.0)  # the expired one is listed
    unknown = [Contract.stock("SPX").quote(), Contract.stock("SPXW").quote(),
               Contract.index("SPY").quote(),
               Contract.option(**{**option, "strike": "522.5"}).quote(),
               Contract.option(**{**option, "expiration": "20240718"}).quote(),
               Contract.option(**{**option, "expiration": "20240517"}).open_interest()]
    with StandIns(market=SEED, quiet=True, play=2, today="20240614T05:00") as stand_ins, \
            environment(stand_ins.env):
        client = connect()
        sink = Sink()
        with client.streaming(sink):
            for sub in known + unknown:
                client.subscribe(sub)
            assert wait_for(lambda: len(sink.of(quotarch.ReqResponse)) == len(known + unknown)
                            and len(sink.of(quotarch.Quote) + sink.of(quotarch.OpenInterest))
                            == 2 * len(known))
        answers = sorted(sink.of(quotarch.ReqResponse), key=lambda e: e.req_id)
        assert [e.result for e in answers] == [0] * len(known) + [1] * len(unknown)
        assert [e.removed is not None for e in answers] == [False] * len(known) + [True] * len(
            unknown)  # a refused subscription leaves the client's list
        assert [(e.contract.symbol, e.contract.sec_type)
                for e in sink.of(quotarch.ContractAssigned)] == [
            ("SPY", "STOCK"), ("SPX", "INDEX"), ("SPY", "OPTION")]
        [published] = client.option_history_open_interest(**{**option, "right": "call"},
                                                          date="20240613")
        assert {e.open_interest for e in sink.of(quotarch.OpenInterest)} == {
            published.open_interest}
        with pytest.raises(quotarch.NoDataFoundError):  # today's is not out yet
            client.option_history_open_interest(**{**option, "right": "call"}, date="20240614")


def test_an_index_prices_and_bars_are_one_tape(client):
    """An index's price reports, its bars and its end-of-day bar come from one tape: every
    report lies inside the one-minute bar of its time, the day's bar holds their extremes, and
    a price of an interval is the last report at its time."""
    for day in ("20240102", "20240315", "20241224"):
        reports = client.index_history_price("SPX", day, interval="tick")
        bars = {b.ms_of_day: b for b in client.index_history_ohlc("SPX", day, day, interval="1m")}
        for p in reports:
            b = bars[p.ms_of_day - (p.ms_of_day - market.OPEN_MS) % 60_000]
            assert b.low <= p.price <= b.high, (p, b)
        prices = [p.price for p in reports]
        assert all(a != b for a, b in zip(prices, prices[1:]))  # unchanged ones left out
        [eod] = client.index_history_eod("SPX", day, day)
        assert (eod.low, eod.high) == (min(prices), max(prices))
        times = [p.ms_of_day for p in reports]
        for interval in ("1s", "1m"):
            for p in client.index_history_price("SPX", day, interval=interval):
                assert p.price == prices[bisect.bisect_right(times, p.ms_of_day) - 1], p
                if interval == "1m":  # the report at the bar's time: its open
                    assert p.price == bars[p.ms_of_day].open, (p, bars[p.ms_of_day])


@pytest.mark.parametrize("interval", [None, "tick", "1m"])
def test_today_before_the_open_has_no_index_price(interval):
    """Before 09:30 today has no report: NotFound (NoRows), not a failed answer."""
    market.set_today("20240614T08:02")
    try:
        params = {"symbol": "SPX", "date": "20240614", **({"interval": interval} if interval else {})}
        with pytest.raises(tables.NoRows):
            list(tables.build_chunks("GetIndexHistoryPrice", {"market": SEED}, params))
    finally:
        market.set_today(None)


@pytest.mark.parametrize("value, says", [
    ("tomorrow", "not a date: 'tomorrow'"), ("2024-03-15", "not a date"),
    ("20241340", "not a calendar date: '20241340'"), ("20240315T25:00", "not a time of day"),
    ("20240315T10", "not a time of day"), ("20240315T", "not a time of day: ''"),
    ("20240315T9:30", "not a time of day"),
    ("".join(chr(0xFF10 + int(d)) for d in "20240315"), "not a date"),  # full-width digits
    ("99991231", "year 9999 is not within 1900 to 2098")])
def test_a_today_that_is_no_moment_is_refused(value, says, capsys):
    parser = argparse.ArgumentParser(prog="peer")
    market.add_market_argument(parser)
    with pytest.raises(SystemExit):
        parser.parse_args(["--today", value])
    err = capsys.readouterr().err
    assert f"--today {value!r}: {says}" in err
    assert "it takes YYYYMMDD, YYYYMMDDTHH:MM or YYYYMMDDTHH:MM:SS" in err
    assert market.today() == market.now_eastern()[0]  # nothing was set
