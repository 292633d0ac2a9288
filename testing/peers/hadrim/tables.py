"""Deterministic synthetic response tables for every kind of historical method.

Row i of every table is a pure function of i, so a test can rebuild what it expects. A table is
cut into chunks (each a serialized DataTable) by row count or by payload size. In the "market"
mode (`market_chunks`) a table answers the request instead: its contract, dates, times and
interval, with every field from the one market of common/market.py.
"""

from __future__ import annotations

import itertools
import math
import operator
import re
from functools import lru_cache
from typing import Callable

from common import market, trading_calendar

from .schema import pb2

# 2024-01-02 09:30:00 US-Eastern (14:30 UTC), the first row's instant.
BASE_EPOCH_MS = 1704205800000
BASE_MS_OF_DAY = 34200000
DATE = 20240102

Cell = Callable[[int], object]


def text(f: Callable[[int], str]) -> Cell:
    return lambda i: pb2().DataValue(text=f(i))


def num(f: Callable[[int], int]) -> Cell:
    return lambda i: pb2().DataValue(number=f(i))


def price(f: Callable[[int], int], type_: int = 8) -> Cell:
    return lambda i: pb2().DataValue(price=pb2().Price(value=f(i), type=type_))


def stamp(f: Callable[[int], int]) -> Cell:
    return lambda i: pb2().DataValue(timestamp=pb2().ZonedDateTime(epoch_ms=f(i), zone=0))


def null() -> object:
    return pb2().DataValue(null_value=0)


MS = num(lambda i: BASE_MS_OF_DAY + i * 1000)
DAY = num(lambda i: DATE)

QUOTE = [
    ("bid_size", num(lambda i: 10 + i % 7)),
    ("bid_exchange", num(lambda i: 1 + i % 3)),
    ("bid", price(lambda i: 18000000 + i % 1000)),
    ("bid_condition", num(lambda i: 0)),
    ("ask_size", num(lambda i: 12 + i % 5)),
    ("ask_exchange", num(lambda i: 2 + i % 3)),
    ("ask", price(lambda i: 18000100 + i % 1000)),
    ("ask_condition", num(lambda i: 0)),
]
TRADE = [
    ("sequence", num(lambda i: 1000 + i)),
    ("ext_condition1", num(lambda i: 0)),
    ("ext_condition2", num(lambda i: 0)),
    ("ext_condition3", num(lambda i: 0)),
    ("ext_condition4", num(lambda i: 0)),
    ("condition", num(lambda i: i % 4)),
    ("size", num(lambda i: 100 + i % 50)),
    ("exchange", num(lambda i: 1 + i % 9)),
    ("price", price(lambda i: 18000050 + i % 1000)),
    ("condition_flags", num(lambda i: 0)),
    ("price_flags", num(lambda i: 1)),
    ("volume_type", num(lambda i: 0)),
    ("records_back", num(lambda i: 0)),
]
BAR = [
    ("open", price(lambda i: 18000000 + i)),
    ("high", price(lambda i: 18000500 + i)),
    ("low", price(lambda i: 17999500 + i)),
    ("close", price(lambda i: 18000200 + i)),
    ("volume", num(lambda i: 100000 + i)),
    ("count", num(lambda i: 500 + i % 100)),
]
GREEKS = [
    ("bid", price(lambda i: 250 + i % 10)),
    ("ask", price(lambda i: 260 + i % 10)),
    ("delta", price(lambda i: 5000000 + i, 3)),
    ("gamma", price(lambda i: 120000 + i, 3)),
    ("theta", price(lambda i: -300000 - i, 3)),
    ("vega", price(lambda i: 800000 + i, 3)),
    ("rho", price(lambda i: 40000 + i, 3)),
    ("implied_volatility", price(lambda i: 2500000 + i, 3)),
    ("iv_error", price(lambda i: 10 + i % 3, 3)),
    ("underlying_timestamp", stamp(lambda i: BASE_EPOCH_MS + i * 1000)),
    ("underlying_price", price(lambda i: 47500000 + i)),
]
CONTRACT = [
    ("expiration", num(lambda i: 20250117)),
    ("strike", price(lambda i: 50000000 + (i % 10) * 100000)),
    ("right", text(lambda i: "C" if i % 2 == 0 else "P")),
]

# kind -> columns; "ms_of_day" and "date" are added around them by `columns`.
KINDS: dict[str, list[tuple[str, Cell]]] = {
    "quote": QUOTE,
    "trade": TRADE,
    "trade_quote": TRADE + [("quote_ms_of_day", num(lambda i: BASE_MS_OF_DAY + i * 1000 - 5))] + QUOTE,
    "ohlc": BAR + [("vwap", price(lambda i: 18000100 + i))],
    "eod": [("ms_of_day2", num(lambda i: 57600000))] + BAR + QUOTE,
    "open_interest": [("open_interest", num(lambda i: 1000 + i))],
    "market_value": [
        ("market_bid", price(lambda i: 18000000 + i)),
        ("market_ask", price(lambda i: 18000100 + i)),
        ("market_price", price(lambda i: 18000050 + i)),
    ],
    "price": [("price", price(lambda i: 475000000 + i))],
    "rate": [("rate", price(lambda i: 53000 + i % 10, 5))],
    "greeks": GREEKS,
    "greeks_eod": BAR + QUOTE + GREEKS,
    "iv": [
        ("bid", price(lambda i: 250 + i % 10)),
        ("bid_implied_volatility", price(lambda i: 2400000 + i, 3)),
        ("midpoint", price(lambda i: 255 + i % 10)),
        ("implied_volatility", price(lambda i: 2500000 + i, 3)),
        ("ask", price(lambda i: 260 + i % 10)),
        ("ask_implied_volatility", price(lambda i: 2600000 + i, 3)),
        ("iv_error", price(lambda i: 10, 3)),
        ("underlying_timestamp", stamp(lambda i: BASE_EPOCH_MS + i * 1000)),
        ("underlying_price", price(lambda i: 47500000 + i)),
    ],
    "trade_greeks": TRADE + GREEKS,
}

LIST_COLUMNS = {
    "ListDates": ("date", text(lambda i: str(20240102 + i % 28))),
    "ListExpirations": ("expiration", text(lambda i: str(20250117 + i % 28))),
    "ListStrikes": ("strike", text(lambda i: str(400 + i))),
    "ListSymbols": ("symbol", text(lambda i: f"SYM{i:05d}")),
}

# Shape "cells" of a list table: its one column cycles through every cell kind. Row i is a text
# (T<i>), a number (i), a price of type 8 (i + 0.25: value i * 100 + 25), a null, a timestamp.
LIST_CELL_KINDS = [
    text(lambda i: f"T{i}"),
    num(lambda i: i),
    price(lambda i: i * 100 + 25),
    lambda i: null(),
    stamp(lambda i: BASE_EPOCH_MS + i),
]


def kind_of(method: str) -> str:
    rules = [
        ("ListContracts", "contracts"),
        ("List", "list"),
        ("Calendar", "calendar"),
        ("TradeGreeks", "trade_greeks"),
        ("GreeksImpliedVolatility", "iv"),
        ("GreeksEod", "greeks_eod"),
        ("Greeks", "greeks"),
        ("TradeQuote", "trade_quote"),
        ("Quote", "quote"),
        ("Trade", "trade"),
        ("Ohlc", "ohlc"),
        ("InterestRate", "rate"),
        ("Eod", "eod"),
        ("OpenInterest", "open_interest"),
        ("MarketValue", "market_value"),
        ("Price", "price"),
    ]
    for needle, kind in rules:
        if needle in method:
            return kind
    raise ValueError(f"no table kind for {method}")


def columns(method: str, shape: str = "normal") -> list[tuple[str, Cell]]:
    """The columns of a method's table. Shapes: "normal" (ms_of_day ... date), "timestamp" (one
    Timestamp column named "timestamp" instead of both), "aliases" (the server's short names:
    "symbol" for "root", "implied_vol" and friends); for a list table, "cells" (every cell kind
    in turn, see LIST_CELL_KINDS)."""
    kind = kind_of(method)
    if kind == "list":
        name = re.sub(r"^Get(Option|Stock|Index)", "", method)
        column, cell = LIST_COLUMNS[name]
        if shape == "cells":
            cell = lambda i: LIST_CELL_KINDS[i % len(LIST_CELL_KINDS)](i)  # noqa: E731
        return [(column, cell)]
    if kind == "calendar":
        return [
            ("date", text(lambda i: f"2024-01-{2 + i % 28:02d}")),
            ("type", text(lambda i: ["open", "early_close", "full_close", "weekend"][i % 4])),
            ("open", text(lambda i: "09:30:00")),
            ("close", num(lambda i: 57600000)),
        ]
    if kind == "contracts":
        return [("symbol", text(lambda i: "SPY"))] + CONTRACT
    if kind == "rate":
        # The rate table dates its rows in "created" and has no time of day.
        return [("created", stamp(lambda i: BASE_EPOCH_MS + i * 86400000))] + KINDS[kind]
    cols = list(KINDS[kind])
    if shape == "timestamp":
        cols = [("timestamp", stamp(lambda i: BASE_EPOCH_MS + i * 1000))] + cols
    else:
        cols = [("ms_of_day", MS)] + cols + [("date", DAY)]
    if shape == "aliases":
        short = {
            "implied_volatility": "implied_vol",
            "bid_implied_volatility": "bid_implied_vol",
            "ask_implied_volatility": "ask_implied_vol",
        }
        cols = [(short.get(n, n), c) for n, c in cols]
    if method.startswith("GetOption"):
        cols = cols + CONTRACT
    return cols


# --- the "market" mode: an answer to the request that was made ---------------------------------

# The kinds of table a "market" plan answers from the request, the calendar, which it answers
# from the exchange's calendar, and the lists (MARKET_LISTS), which it answers from what the
# market holds.
MARKET_KINDS = ("quote", "trade", "trade_quote", "ohlc", "eod", "open_interest", "market_value",
                "price", "greeks", "greeks_eod", "iv", "trade_greeks", "rate")
MARKET_LISTS = ("GetOptionListExpirations", "GetOptionListStrikes", "GetOptionListDates",
                "GetOptionListContracts", "GetOptionListSymbols", "GetStockListDates",
                "GetStockListSymbols", "GetIndexListDates", "GetIndexListSymbols")
CHAIN_STRIKES = 5  # strikes of an all-strikes ("*") request without a strike_range
# The Greeks beyond the first five that a market answer of a Greeks table holds as well (a client
# takes the columns of its own record).
HIGHER_GREEKS = [(name, None) for name in market.GREEK_NAMES
                 if name not in ("delta", "gamma", "theta", "vega", "rho")]
GREEK_KINDS = ("greeks", "greeks_eod", "trade_greeks")


def _varint(v: int) -> bytes:
    if 0 <= v < 1 << 28:  # every time of day and most numbers: four bytes at most
        if v < 0x80:
            return bytes((v,))
        if v < 1 << 14:
            return bytes((v & 0x7F | 0x80, v >> 7))
        if v < 1 << 21:
            return bytes((v & 0x7F | 0x80, v >> 7 & 0x7F | 0x80, v >> 14))
        return bytes((v & 0x7F | 0x80, v >> 7 & 0x7F | 0x80, v >> 14 & 0x7F | 0x80, v >> 21))
    if v < 0:
        v += 1 << 64
    out = bytearray()
    while v > 0x7F:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def _field(tag: int, body: bytes) -> bytes:
    return bytes([tag]) + _varint(len(body)) + body


@lru_cache(maxsize=1 << 17)
def _number_cell(v: int) -> bytes:
    return _field(0x0A, b"\x10" + _varint(v))


@lru_cache(maxsize=1 << 17)
def _price_cell(value: int, type_: int) -> bytes:
    inner = b"\x08" + _varint(value) if value else b""
    inner += b"\x10" + _varint(type_) if type_ else b""
    return _field(0x0A, _field(0x1A, inner))


def _text_cell(v: str) -> bytes:
    return _field(0x0A, _field(0x0A, v.encode()))


def _stamp_cell(epoch_ms: int) -> bytes:
    return _field(0x0A, _field(0x22, b"\x08" + _varint(epoch_ms) if epoch_ms else b""))


@lru_cache(maxsize=1 << 17)
def _cents(v: int) -> bytes:
    return _price_cell(v, market.PRICE_TYPE)


# A cell the service sends for a value it cannot compute (a NullValue).
NULL_CELL = _field(0x0A, b"\x28\x00")


def _fine(x: float) -> bytes:
    """A price cell for a Greek or a volatility: the finest type (from 1, 1e-9) that fits; a null
    cell for a value without a number (NaN where the client's calculator gives none)."""
    if not math.isfinite(x):
        return NULL_CELL
    for t in range(1, 10):
        v = round(x * 10 ** (10 - t))
        if -(1 << 31) <= v < (1 << 31):
            return _price_cell(v, t)
    return _price_cell(round(x), 10)


def _time_ms(text: str | None, default: int) -> int:
    """"HH:MM:SS.mmm" (or HH:MM[:SS]) to milliseconds of the day."""
    if not text:
        return default
    try:
        parts = text.split(":")
        secs = float(parts[2]) if len(parts) > 2 else 0.0
        return (int(parts[0]) * 60 + int(parts[1])) * 60_000 + round(secs * 1000)
    except (ValueError, IndexError):
        return default


def _interval_ms(text: str | None) -> int:
    """The sampling interval in milliseconds; 0 for every tick."""
    m = re.fullmatch(r"(\d+)(ms|s|m|h)", text or "")
    if not m:
        return 0
    return int(m.group(1)) * {"ms": 1, "s": 1000, "m": 60_000, "h": 3_600_000}[m.group(2)]


class MarketRequest:
    """What a request asks for, read from its decoded parameters: the instruments (an option's
    own expiration, strike and right; every strike of a small chain around the money of each day
    for "*", both rights for "both"; each symbol of a snapshot's list) and the trading days of
    each (those of its date or range: no weekend, no exchange holiday, none after today; a
    snapshot's is today), the session window, the sampling interval, the one time of an at-time
    request (or of a snapshot: the clock's), and whether a trade-quote pairs the quote strictly
    before the trade. A symbol the market does not list has no instruments, nor has an
    expiration or a strike it does not list (common/market.py's `expirations`, `strikes`); a
    symbol is listed for its own kind only (`market.is_listed`)."""

    def __init__(self, method: str, params: dict | None, seed: int):
        p = params or {}
        contract = p.get("contract") or {}
        sec = re.match(r"Get(Option|Stock|Index)", method)
        self.security = sec.group(1).upper() if sec else "STOCK"
        self.snapshot = "Snapshot" in method
        symbols = p.get("symbols") or p.get("symbol") or contract.get("symbol") or "SPY"
        symbols = [s for s in (symbols if isinstance(symbols, list) else [symbols]) if s] or ["SPY"]
        self.symbol = symbols[0]
        today, now_ms = market.clock()
        if self.snapshot:
            self.dates = market.trading_days(today, today)
        elif p.get("start_date") and p.get("end_date"):
            self.dates = market.trading_days(p["start_date"], p["end_date"])
        else:
            day = p.get("date") or p.get("start_date") or today
            self.dates = market.trading_days(day, day)
        self.dates = market.days_that_came(self.dates)
        self.exclusive = p.get("exclusive") is not False  # the service's default: true
        self.start_ms = _time_ms(p.get("start_time"), market.OPEN_MS)
        self.end_ms = _time_ms(p.get("end_time"), market.CLOSE_MS)
        self.interval_ms = _interval_ms(p.get("interval"))
        # The one time of day asked (at or before it), None for a span of the session.
        self.at_ms = now_ms - 1 if self.snapshot else \
            _time_ms(p.get("time_of_day"), -1) if "AtTime" in method else None
        # (instrument, its days), in the answer's order: contract by contract.
        self.plan: list[tuple[market.Instrument | None, list[int]]] = []
        if "InterestRate" in method:  # one series, whatever the rate asked: the one options use
            self.plan = [(None, self.dates)]
            return
        kind = self.security.lower()
        if self.security != "OPTION":
            self.plan = [(market.Instrument(seed, s), self.dates) for s in symbols
                         if market.is_listed(s, kind)]
            return
        if not market.is_listed(self.symbol, kind):
            return  # a symbol the market does not list among the kind's has no rows
        exp = str(contract.get("expiration") or "")
        first = self.dates[0] if self.dates else today
        expiration = market.to_date(exp) if re.fullmatch(r"\d{8}", exp) else \
            market.to_date(market.monthly_expiration(first))
        if not market.is_expiration(self.symbol, expiration):
            return  # an expiration the market does not list has no rows
        self.dates = [d for d in self.dates if market.to_date(d) <= expiration]
        strike = str(contract.get("strike") or "*")
        if strike == "*":  # each day's own chain
            width = p.get("strike_range")
            count = 2 * int(width) + 1 if width else CHAIN_STRIKES
            chains = {d: market.chain(seed, self.symbol, d, count) for d in self.dates}
        else:
            try:
                k = float(strike)
            except ValueError:
                return
            if not market.is_strike(seed, self.symbol, expiration, k):
                return  # nor a strike it does not list
            chains = {d: [k] for d in self.dates}
        right = str(contract.get("right") or "both").lower()
        rights = {"call": "C", "c": "C", "put": "P", "p": "P"}.get(right)
        for k in sorted({k for chain in chains.values() for k in chain}):
            days = [d for d in self.dates if k in chains[d]]
            for r in [rights] if rights else ["C", "P"]:
                self.plan.append((market.Instrument(seed, self.symbol, expiration, k, r), days))

    def window(self, date: int) -> tuple[int, int]:
        """The part of `date`'s session the request covers, as far as the clock has come."""
        return (max(self.start_ms, market.OPEN_MS),
                min(self.end_ms, market.close_ms(date), market.data_until(date)))

    def single(self, date: int) -> int | None:
        """The time the answer of an at-time request or a snapshot is of on `date` (what is at or
        before it counts), -1 when that time has not come or is outside the session; None for a
        request of a span."""
        if self.at_ms is None:
            return None
        close = market.close_ms(date)
        at = min(self.at_ms, close - 1) if self.snapshot else self.at_ms  # after the close: its last
        return at if market.OPEN_MS <= at < min(close, market.data_until(date)) else -1


def _quote_rows(req: MarketRequest, inst, date: int):
    """The quotes of one instrument's day in the request's window: the day's own (market.Day);
    with an interval, at each interval's start the last quote at it (an option's) or before it
    (a stock's or index's), stamped with that time; for an at-time request the last quote at its
    time, stamped so; for a snapshot the latest quote. A time without such a quote has no row.
    Returns the quotes (`Day.quotes_at`'s fields, each quote once), each row's stamp and each
    row's quote (an index into the quotes; None: one row a quote)."""
    day = inst.day(date)
    at = req.single(date)
    if at is None and not req.interval_ms:
        quotes = day.quotes_in(*req.window(date))
        return quotes, quotes["quote_ms"], None
    np = market.np
    if at is None:
        times = np.array(market.interval_times(*req.window(date), req.interval_ms), np.int64)
        exclusive = not inst.option
    else:
        times = np.array([at] if at >= 0 else [], dtype=np.int64)
        exclusive = False
    found = day.quote_before(times, exclusive)
    held = found >= 0
    found, times = found[held], times[held]
    # The times rise, so each quote's rows stand together: the quotes are reckoned once each.
    first = np.ones(len(found), dtype=bool)
    first[1:] = found[1:] != found[:-1]
    quotes = day.quotes_at(found[first])
    return quotes, found if req.snapshot else times, np.cumsum(first) - 1


def _quotes(req: MarketRequest, inst, date: int) -> dict[str, list]:
    """The quote rows of `_quote_rows`, a column at a time, each row's quote_ms its stamp."""
    quotes, stamps, rows = _quote_rows(req, inst, date)
    out = {name: (column if rows is None else column[rows]).tolist()
           for name, column in quotes.items()}
    out["quote_ms"] = stamps.tolist()
    return out


def _trades(req: MarketRequest, day, date: int) -> list[tuple[int, int]]:
    """(ms_of_day, trade's index in the day) of the trade rows of one day: every trade of the
    window; with an interval (or for an at-time request or a snapshot) the last trade at each
    time, stamped with that time (a snapshot's with its own)."""
    at = req.single(date)
    if at is None and not req.interval_ms:
        t = day.trades_in(*req.window(date))
        return list(zip(day.trade_ms[t].tolist(), range(t.start, t.stop)))
    times = [at] if at is not None else market.interval_times(*req.window(date), req.interval_ms)
    times = [ms for ms in times if ms >= 0]
    last = market.np.searchsorted(day.trade_ms, market.np.array(times, dtype=market.np.int64),
                                  "right") - 1
    rows = [(ms, int(n)) for ms, n in zip(times, last.tolist()) if n >= 0]
    return [(int(day.trade_ms[n]), n) for _, n in rows] if req.snapshot else rows


def _price_reports(req: MarketRequest, inst, date: int) -> list[tuple[int, int]]:
    """(ms_of_day, cents) of an index's price rows of one day: its reports (the day's tape, the
    one its bars are made of), a report left out where the price did not change; with an
    interval (or at one time) the price at each time, the last report at or before it."""
    day = inst.day(date)
    rows = _trades(req, day, date)
    prices = day.price[[n for _, n in rows]].tolist() if rows else []
    out = [(ms, p) for (ms, _), p in zip(rows, prices)]
    if req.interval_ms or req.at_ms is not None:
        return out
    return [row for k, row in enumerate(out) if k == 0 or row[1] != out[k - 1][1]]


QUOTE_CELLS = {"bid": _cents, "ask": _cents, "bid_size": _number_cell, "ask_size": _number_cell,
               "bid_exchange": _number_cell, "ask_exchange": _number_cell}


def _quote_columns(req: MarketRequest, inst, date: int) -> dict[str, list[bytes]]:
    """The changing cells of the quote rows of one instrument's day, a column at a time: the
    quote table's rows as `_rows_of` makes them one by one, for large answers (the cells of a
    quote that several rows repeat made once)."""
    quotes, stamps, rows = _quote_rows(req, inst, date)
    cells = {name: list(map(cell, quotes[name].tolist())) for name, cell in QUOTE_CELLS.items()}
    if rows is not None and len(rows) != len(quotes["quote_ms"]):
        pick = operator.itemgetter(*rows.tolist())
        cells = {name: list(pick(column)) if len(rows) > 1 else [column[0]]
                 for name, column in cells.items()}
    cells["ms_of_day"] = list(map(_number_cell, stamps.tolist()))
    return cells


def _rows_of(kind: str, req: MarketRequest, inst, date: int):
    """(ms_of_day, {column: cell}) for each row of one instrument on one day."""
    close = market.close_ms(date)
    zero = _number_cell(0)

    def quote_cells(q: dict[str, list]) -> list[dict]:
        """The cells of quotes (`Day.quotes_at`'s fields, a list each)."""
        cells = [{"bid_condition": zero, "ask_condition": zero,
                  "quote_ms_of_day": _number_cell(ms)} for ms in q["quote_ms"]]
        for name, cell in QUOTE_CELLS.items():
            for row, v in zip(cells, q[name]):
                row[name] = cell(v)
        return cells

    def greek_cells(ms: int, price: float) -> dict:
        g = inst.greeks(date, ms, price)
        cells = {name: _fine(g[name]) for name in market.GREEK_NAMES}
        cells.update(implied_volatility=_fine(g["implied_volatility"]),
                     iv_error=_fine(g["iv_error"]),
                     underlying_price=_cents(round(g["underlying_price"] * 100)),
                     underlying_timestamp=_stamp_cell(market.epoch_ms(date, ms)))
        return cells

    def bar_cells(bar) -> dict:
        cells = {name: _cents(v) for name, v in zip(("open", "high", "low", "close"), bar)}
        cells.update(volume=_number_cell(bar[4]), count=_number_cell(bar[5]))
        if len(bar) > 6:
            cells["vwap"] = _cents(bar[6])
        return cells

    if kind in ("eod", "greeks_eod"):
        if not market.day_is_over(date):
            return  # a session not yet over has no end-of-day data
        # The day's trades, and its last quote.
        bar, last = inst.end_of_day(date)
        cells = bar_cells(bar)
        cells.update(quote_cells({name: [v] for name, v in last.items()})[0],
                     ms_of_day2=_number_cell(close))
        if kind == "greeks_eod":
            cells.update(greek_cells(close, (last["bid"] + last["ask"]) / 200))
        yield close, cells
    elif kind == "rate":
        if market.day_is_over(date):
            yield market.OPEN_MS, {"rate": _price_cell(round(market.RATE * 100 * 10**5), 5),
                                   "created": _stamp_cell(market.epoch_ms(date, market.OPEN_MS))}
    elif kind == "open_interest":
        if market.data_until(date) > market.OPEN_INTEREST_MS:
            yield market.OPEN_INTEREST_MS, {"open_interest": _number_cell(inst.open_interest(date))}
    elif kind == "price":
        for ms, cents in _price_reports(req, inst, date):
            yield ms, {"price": _cents(cents)}
    elif kind in ("quote", "greeks", "iv", "market_value"):
        q = _quotes(req, inst, date)
        for k, ms in enumerate(q["quote_ms"]):
            bid, ask = q["bid"][k], q["ask"][k]
            cells = {name: cell(q[name][k]) for name, cell in QUOTE_CELLS.items()}
            if kind == "market_value":
                cells = {"market_bid": _cents(bid), "market_ask": _cents(ask),
                         "market_price": _cents((bid + ask) // 2)}
            elif kind in ("greeks", "iv"):
                cells.update(greek_cells(ms, (bid + ask) / 200))
            if kind == "iv":
                cells["midpoint"] = _cents((bid + ask) // 2)
                for side, price in (("bid", bid), ("ask", ask)):
                    iv = inst.implied_volatility(date, ms, price / 100)
                    cells[f"{side}_implied_volatility"] = _fine(iv)
            yield ms, cells
    elif kind == "ohlc":
        day = inst.day(date)
        if req.snapshot:  # the session so far
            end = min(close, market.data_until(date))
            if end > market.OPEN_MS:
                yield market.OPEN_MS, bar_cells(day.bar(market.OPEN_MS, end))
            return
        step, until = req.interval_ms or 60_000, market.data_until(date)
        for ms in market.interval_times(req.window(date)[0], min(req.end_ms, close), step):
            end = min(ms + step, close)
            if end > until:
                break  # a bar the clock has not closed yet
            yield ms, bar_cells(day.bar(ms, end))
    else:  # trade, trade_quote, trade_greeks: the day's trades in the window
        day = inst.day(date)
        rows = _trades(req, day, date)
        picked = [n for _, n in rows]
        # Every trade comes after the day's first quote: one is in force at each.
        quoted = quote_cells({name: column.tolist() for name, column in day.quotes_at(
            day.quote_before(day.trade_ms[picked], req.exclusive)).items()})
        columns = zip(rows, quoted, *(getattr(day, name)[picked].tolist() for name in (
            "sequence", "condition", "size", "exchange", "price")))
        for (ms, _), cells, sequence, condition, size, exchange, price in columns:
            cells.update(sequence=_number_cell(sequence), condition=_number_cell(condition),
                         size=_number_cell(size), exchange=_number_cell(exchange),
                         price=_cents(price))
            if kind == "trade_greeks":
                cells.update(greek_cells(ms, price / 100))
            yield ms, cells


def market_rows(method: str, shape: str, params: dict | None, seed: int):
    """The headers (as `columns` has them) and the serialized rows of a market-mode answer, the
    rows made one by one as they are read."""
    cols = columns(method, shape)
    kind = kind_of(method)
    if kind in GREEK_KINDS:  # every Greek, after the first five
        at = next(k for k, (n, _) in enumerate(cols) if n == "rho") + 1
        cols = cols[:at] + HIGHER_GREEKS + cols[at:]
    req = MarketRequest(method, params, seed)
    zero = _number_cell(0)
    defaults = {name: zero for name in ("ext_condition1", "ext_condition2", "ext_condition3",
                                        "ext_condition4", "condition_flags", "volume_type",
                                        "records_back")}
    defaults["price_flags"] = _number_cell(1)
    names = [n for n, _ in cols]
    aliases = {"implied_vol": "implied_volatility", "bid_implied_vol": "bid_implied_volatility",
               "ask_implied_vol": "ask_implied_volatility"}
    sources = [aliases.get(n, n) for n in names]
    for name in sources:
        defaults.setdefault(name, zero)  # a column this mode has no value for

    getter = operator.itemgetter(*sources)
    stamped = "timestamp" in names
    columnar = kind == "quote" and not stamped

    def rows():
        if kind in ("eod", "greeks_eod"):  # every instrument's bars of the same days together
            step = market.END_OF_DAYS_AT_ONCE
            for at in range(0, len(req.dates), step):
                for inst, dates in req.plan:
                    days = set(dates)
                    market.end_of_days(inst, [d for d in req.dates[at:at + step] if d in days
                                              and market.day_is_over(d)])
        for inst, dates in req.plan:
            contract = {}
            if inst is not None and inst.option:
                contract = {"expiration": _number_cell(inst.expiration),
                            "strike": _cents(round(inst.strike * 100)),
                            "right": _text_cell(inst.right)}
            for date in dates:
                base = {**defaults, **contract, "date": _number_cell(date)}
                if columnar:  # the demo's large answer, made a day at a time
                    changing = _quote_columns(req, inst, date)
                    count = len(changing["ms_of_day"])
                    parts = [changing.get(n) or itertools.repeat(base[n], count) for n in sources]
                    yield from map(b"".join, zip(*parts))
                    continue
                for ms, cells in _rows_of(kind, req, inst, date):
                    row = {**base, **cells}
                    row["ms_of_day"] = _number_cell(ms)
                    if stamped:
                        row["timestamp"] = _stamp_cell(market.epoch_ms(date, ms))
                    yield b"".join(getter(row))

    return names, rows()


def split_into_chunks(rows, plan: dict, size_of):
    """Cuts rows into chunks of the plan's chunk_rows (1000), or of at most chunk_bytes (each
    row counted as size_of(row) plus 6 bytes of framing; a chunk holds at least one row), one
    chunk at a time as the rows come; no rows at all give one empty chunk."""
    chunk_rows = max(1, int(plan.get("chunk_rows", 1000)))
    chunk_bytes = plan.get("chunk_bytes")
    chunk: list = []
    size = 0
    for r in rows:
        if chunk_bytes is not None:
            n = size_of(r) + 6
            if chunk and size + n > int(chunk_bytes):
                yield chunk
                chunk, size = [], 0
            size += n
        elif len(chunk) >= chunk_rows:
            yield chunk
            chunk = []
        chunk.append(r)
    yield chunk


class NoRows(LookupError):
    """A market-mode request that has no rows at all."""


def market_chunks(method: str, plan: dict, params: dict | None):
    """Serialized DataTable payloads of a market-mode answer, cut by chunk_rows (1000) or
    chunk_bytes, each made when it is asked for (a large answer starts at once). A request with
    no rows (a weekend or holiday, a day after today, a range after the expiration, a symbol the
    market does not list) raises NoRows when its first chunk is asked for: the service answers
    it NotFound."""
    names, rows = market_rows(method, plan.get("shape", "normal"), params, int(plan["market"]))
    head = b"".join(_field(0x0A, n.encode()) for n in names)
    chunks = split_into_chunks(rows, plan, len)
    first = next(chunks)
    if not first:
        raise NoRows(method)
    for chunk in itertools.chain([first], chunks):
        yield head + b"".join(_field(0x12, r) for r in chunk)


def market_calendar_chunks(method: str, params: dict | None):
    """The calendar of the market mode, from common/trading_calendar.py (the days every market
    answer keeps): calendar_on_date the day asked, calendar_open_today today (US-Eastern),
    calendar_year that year's days that differ from a regular one (its full and early closes).
    A day that trades holds its session's times (09:30 to 16:00, or to 13:00 on an early
    close), a closed one none. A date or year that is no calendar day has no rows."""
    p = params or {}
    try:
        if "Year" in method:
            year = str(p.get("year") or DATE // 10_000)
            days = trading_calendar.calendar_year(int(year)) if re.fullmatch(r"\d{4}", year) else []
        elif "OnDate" in method:
            days = [trading_calendar.to_date(p.get("date") or DATE)]
        else:
            days = [trading_calendar.to_date(market.today())]
    except ValueError:
        days = []
    if not days:
        raise NoRows(method)
    m = pb2()
    rows = []
    for d in days:
        hours = trading_calendar.session(d)  # every session opens at 09:30
        rows.append(m.DataValueList(values=[
            m.DataValue(text=d.isoformat()), m.DataValue(text=trading_calendar.day_kind(d)),
            m.DataValue(text="09:30:00") if hours else null(),
            m.DataValue(number=hours[1]) if hours else null()]))
    return [m.DataTable(headers=["date", "type", "open", "close"], data_table=rows).SerializeToString()]


def _symbols(p: dict, key: str = "symbol", commas: bool = False) -> list[str]:
    """The symbols a request names (a text or a repeated field); with `commas`, each element may
    name several, separated by commas ("AAPL,SPY"), each taken once."""
    value = p.get(key) or []
    names = [s for s in (value if isinstance(value, list) else [value]) if s]
    if commas:
        names = list(dict.fromkeys(n.strip().upper() for s in names for n in s.split(",")
                                   if n.strip()))
    return names


def _strike_text(k: float) -> str:
    return str(int(k)) if float(k).is_integer() else repr(k)


def _list_rows(method: str, p: dict, seed: int) -> tuple[list[str], list]:
    """The header and the rows (each a list of cells) of a list of the market mode: what the
    market holds, each entry one that answers data."""
    symbols = _symbols(p, commas=method == "GetOptionListContracts")
    symbol = symbols[0] if symbols else ""
    name = re.sub(r"^Get(Option|Stock|Index)", "", method)
    if name == "ListSymbols":
        kind = re.match(r"Get(Option|Stock|Index)", method).group(1).lower()
        return ["symbol"], [[_text_cell(s)] for s in market.symbols_of(kind)]
    if method == "GetOptionListDates":
        contract = p.get("contract") or {}
        symbol, exp = str(contract.get("symbol") or ""), str(contract.get("expiration") or "")
        if not market.is_expiration(symbol, exp):
            return ["date"], []
        return ["date"], [[_text_cell(str(d))] for d in market.listed_days(exp)]
    if name == "ListDates":  # a stock's or an index's: every day over
        if not market.is_listed(symbol, "stock" if "Stock" in method else "index"):
            return ["date"], []
        return ["date"], [[_text_cell(str(d))] for d in market.listed_days(market.today())]
    if method == "GetOptionListExpirations":
        return ["expiration"], [[_text_cell(str(d))] for d in market.expirations(symbol)]
    if method == "GetOptionListStrikes":
        exp = str(p.get("expiration") or "")
        if not market.is_expiration(symbol, exp):
            return ["strike"], []
        return ["strike"], [[_text_cell(_strike_text(k))]
                            for k in market.strikes(seed, symbol, exp)]
    # GetOptionListContracts: every contract of the symbols (a text may name several, separated
    # by commas) with data on the date, those of the expirations not past it (within max_dte
    # days when it is given), every listed strike, both rights.
    names = ["symbol", "expiration", "strike", "right"]
    try:
        date = market.to_date(str(p.get("date") or ""))
    except ValueError:
        return names, []
    day = market.yyyymmdd(date)
    if not (market.is_trading_day(date) and market.days_that_came([day])
            and market.data_until(day) > market.OPEN_MS):
        return names, []
    max_dte = p.get("max_dte")
    rows = []
    for s in symbols or market.symbols_of("option"):
        for exp in market.expirations(s):
            dte = (market.to_date(exp) - date).days
            if dte < 0 or (max_dte is not None and dte > int(max_dte)):
                continue
            head = [_text_cell(s.upper()), _number_cell(exp)]
            for k in market.strikes(seed, s, exp):
                strike = _cents(round(k * 100))
                rows += [head + [strike, _text_cell(r)] for r in ("C", "P")]
    return names, rows


def market_list_chunks(method: str, plan: dict, params: dict | None):
    """The lists of the market mode (MARKET_LISTS): what the market holds, each entry one that
    answers data. Symbols are those of common/market.py (an index's, a stock's, every option
    root), each listed, and answered, for its own kind only; an underlying's expirations are the
    monthly ones from the market's first year to two years after today, its strikes those of the
    widest chains of an expiration's days; the dates of a stock, an index or an expiration are
    its trading days from the market's first day whose session is over (the lists are made
    overnight); the contracts of a date are those of the symbols named (several may be, separated
    by commas) and the expirations not past it, every listed strike and both rights. A symbol or
    expiration the market does not list has none: NoRows."""
    names, rows = _list_rows(method, params or {}, int(plan["market"]))
    if not rows:
        raise NoRows(method)
    head = b"".join(_field(0x0A, n.encode()) for n in names)
    for chunk in split_into_chunks(rows, plan, lambda r: sum(map(len, r))):
        yield head + b"".join(_field(0x12, b"".join(r)) for r in chunk)


def build_chunks(method: str, plan: dict, params: dict | None = None):
    """Serialized DataTable payloads for one call (an iterator for a market plan, a list
    otherwise).

    plan keys: rows (100), shape ("normal"), market (a seed: the answer then follows the
    request's decoded `params` instead for the tick, bar and Greeks tables, see `market_chunks`;
    only the shape, chunk_rows and chunk_bytes keys apply to those; the calendar follows the
    exchange's, see `market_calendar_chunks`), chunk_rows
    (1000), chunk_bytes (cap on a chunk's payload; wins over chunk_rows), drop_column (name left
    out), drift (from the second chunk on, the last two headers swap places), drift_header (a
    text: from the second chunk on, the last header is named so, as a server that echoes what it
    was sent in its header list), and every Nth row,
    counting from row 0:
    nulls: N (its cells but the first are NullValue), unsets: N (... are Unset, an empty
    DataValue), short_rows: N (it lacks its last cell)."""
    m = pb2()
    if plan.get("market") is not None and kind_of(method) in MARKET_KINDS:
        return market_chunks(method, plan, params)
    if plan.get("market") is not None and kind_of(method) == "calendar":
        return market_calendar_chunks(method, params)
    if plan.get("market") is not None and method in MARKET_LISTS:
        return market_list_chunks(method, plan, params)
    rows_total = int(plan.get("rows", 100))
    cols = columns(method, plan.get("shape", "normal"))
    if plan.get("drop_column"):
        cols = [c for c in cols if c[0] != plan["drop_column"]]
    headers = [n for n, _ in cols]
    every = {k: int(plan.get(k) or 0) for k in ("nulls", "unsets", "short_rows")}

    def hit(key: str, i: int) -> bool:
        return every[key] > 0 and i % every[key] == 0

    def row(i: int):
        cells = []
        for j, (_, c) in enumerate(cols):
            if j > 0 and hit("nulls", i):
                cells.append(null())
            elif j > 0 and hit("unsets", i):
                cells.append(m.DataValue())
            else:
                cells.append(c(i))
        if hit("short_rows", i):
            cells.pop()
        return m.DataValueList(values=cells)

    chunks = list(split_into_chunks((row(i) for i in range(rows_total)), plan,
                                    lambda r: r.ByteSize()))
    out = []
    for k, rows in enumerate(chunks):
        h = list(headers)
        if plan.get("drift") and k > 0 and len(h) >= 2:
            h[-1], h[-2] = h[-2], h[-1]
        if plan.get("drift_header") is not None and k > 0:
            h[-1] = plan["drift_header"]
        out.append(m.DataTable(headers=h, data_table=rows).SerializeToString())
    return out
