"""Deterministic synthetic response tables for every kind of historical method.

Row i of every table is a pure function of i, so a test can rebuild what it expects. A table is
cut into chunks (each a serialized DataTable) by row count or by payload size.
"""

from __future__ import annotations

import re
from typing import Callable

from common import market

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


# The kinds of table a "market" plan makes believable.
MARKET_KINDS = ("quote", "trade", "trade_quote", "ohlc", "eod")


def market_columns(method: str, shape: str, seed: int, rows: int) -> list[tuple[str, Cell]]:
    """`columns`, with the prices, sizes and exchanges of a quote, trade or bar table taken from
    a seeded walk of common/market.py (bid <= ask, a trade between them, price type 8 in every
    row); every other column, and every other kind of table, is as `columns` has it."""
    cols = columns(method, shape)
    kind = kind_of(method)
    if kind not in MARKET_KINDS:
        return cols
    security = re.match(r"Get(Option|Stock|Index)", method)
    security = security.group(1).upper() if security else "STOCK"
    if kind in ("ohlc", "eod"):
        walk = market.bars(seed, rows, security)
        quote = [b.last for b in walk]
    else:
        walk = quote = market.ticks(seed, rows, security)
    cents = lambda f: price(f, market.PRICE_TYPE)  # noqa: E731
    field = lambda seq, name: lambda i: getattr(seq[i], name)  # noqa: E731
    cells = {
        "bid": cents(field(quote, "bid")),
        "ask": cents(field(quote, "ask")),
        "bid_size": num(field(quote, "bid_size")),
        "ask_size": num(field(quote, "ask_size")),
        "bid_exchange": num(field(quote, "bid_exchange")),
        "ask_exchange": num(field(quote, "ask_exchange")),
        "bid_condition": num(lambda i: 0),
        "ask_condition": num(lambda i: 0),
    }
    if kind in ("ohlc", "eod"):
        cells.update({name: cents(field(walk, name)) for name in ("open", "high", "low", "close")})
        cells.update(volume=num(field(walk, "volume")), count=num(field(walk, "count")),
                     vwap=cents(lambda i: (walk[i].high + walk[i].low + walk[i].close) // 3))
    else:
        cells.update(price=cents(field(walk, "price")), size=num(field(walk, "size")),
                     exchange=num(field(walk, "exchange")), condition=num(field(walk, "condition")))
    return [(name, cells.get(name, cell)) for name, cell in cols]


def build_chunks(method: str, plan: dict) -> list[bytes]:
    """Serialized DataTable payloads for one call.

    plan keys: rows (100), shape ("normal"), market (a seed: see `market_columns`), chunk_rows
    (1000), chunk_bytes (cap on a chunk's payload; wins over chunk_rows), drop_column (name left
    out), drift (from the second chunk on, the last two headers swap places), and every Nth row,
    counting from row 0:
    nulls: N (its cells but the first are NullValue), unsets: N (... are Unset, an empty
    DataValue), short_rows: N (it lacks its last cell)."""
    m = pb2()
    rows_total = int(plan.get("rows", 100))
    if plan.get("market") is not None:
        cols = market_columns(method, plan.get("shape", "normal"), int(plan["market"]), rows_total)
    else:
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

    chunk_rows = max(1, int(plan.get("chunk_rows", 1000)))
    chunk_bytes = plan.get("chunk_bytes")
    chunks: list[list] = [[]]
    size = 0
    for i in range(rows_total):
        r = row(i)
        if chunk_bytes is not None:
            n = r.ByteSize() + 6
            if chunks[-1] and size + n > int(chunk_bytes):
                chunks.append([])
                size = 0
            size += n
        elif len(chunks[-1]) >= chunk_rows:
            chunks.append([])
        chunks[-1].append(r)
    out = []
    for k, rows in enumerate(chunks):
        h = list(headers)
        if plan.get("drift") and k > 0 and len(h) >= 2:
            h[-1], h[-2] = h[-2], h[-1]
        out.append(m.DataTable(headers=h, data_table=rows).SerializeToString())
    return out
