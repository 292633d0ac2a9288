"""Flat-file blobs for the stand-in and the tests: a FIT row encoder, the blob layout (header,
INDEX of contract records with block offsets, DATA of delta-coded FIT blocks), and what a client
must make of a blob: the decoded rows, the CSV text and the JSON-lines text.

A blob is described by a spec (JSON-friendly):

    {"sec": "OPTION" | "STOCK" | "INDEX",
     "columns": [1, 4, 103, ...],             # DataType codes
     "entries": [{"root": "SPY", "expiration": 20240419, "right": "C", "strike": 500000,
                  "date": 20240315, "rows": [[34200000, 8, 15025], ...]}]}   # absolute rows

or generated: {"generate": {"sec": "OPTION", "kind": "quote", "contracts": 20, "rows": 50,
"seed": 1}}.
"""

from __future__ import annotations

import random
import struct
from decimal import Decimal

NAMES = {
    0: "date", 1: "ms_of_day", 2: "correction", 4: "price_type", 5: "ms_of_day2",
    101: "bid_size", 102: "bid_exchange", 103: "bid", 104: "bid_condition", 105: "ask_size",
    106: "ask_exchange", 107: "ask", 108: "ask_condition", 111: "midpoint", 112: "vwap",
    113: "qwap", 114: "wap", 121: "open_interest", 131: "sequence", 132: "size",
    133: "condition", 134: "price", 135: "exchange", 136: "condition_flags", 137: "price_flags",
    138: "volume_type", 139: "records_back", 141: "volume", 142: "count", 191: "open",
    192: "high", 193: "low", 194: "close", 195: "net_change", 201: "implied_vol",
    202: "bid_implied_vol", 203: "ask_implied_vol", 204: "underlying_price", 205: "iv_error",
    241: "ext_condition1", 242: "ext_condition2", 243: "ext_condition3", 244: "ext_condition4",
}
PRICE_CODES = {103, 107, 111, 112, 113, 114, 134, 191, 192, 193, 194, 195, 201, 202, 203, 204, 205}
QUOTE_COLUMNS = [1, 101, 102, 103, 104, 105, 106, 107, 108, 4, 0]


def name_of(code: int) -> str:
    return NAMES.get(code, f"unknown_{code}")


def wrap32(v: int) -> int:
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


# --- FIT rows ---------------------------------------------------------------------------------


def fit_row(values: list[int]) -> bytes:
    """Digits as nibbles, 0xB between fields, 0xE before a negative field, 0xD at the end."""
    nibbles: list[int] = []
    for i, v in enumerate(values):
        if i:
            nibbles.append(0xB)
        if v < 0:
            nibbles.append(0xE)
        nibbles.extend(int(c) for c in str(abs(v)))
    nibbles.append(0xD)
    if len(nibbles) % 2:
        nibbles.append(0)
    return bytes((nibbles[k] << 4) | nibbles[k + 1] for k in range(0, len(nibbles), 2))


def encode_block(rows: list[list[int]]) -> bytes:
    """The first row absolute, later ones as differences; unchanged trailing columns are left
    out (one field is always kept: a row without fields would be skipped)."""
    out = bytearray()
    prev: list[int] | None = None
    for row in rows:
        if prev is None:
            out += fit_row(row)
        else:
            diffs = [wrap32(a - b) for a, b in zip(row, prev)]
            while len(diffs) > 1 and diffs[-1] == 0:
                diffs.pop()
            out += fit_row(diffs)
        prev = row
    return bytes(out)


# --- the blob ---------------------------------------------------------------------------------


def contract_record(sec: str, e: dict) -> bytes:
    root = e["root"].encode()
    rec = bytes([len(root)]) + root
    if sec == "STOCK":
        rec += struct.pack(">i", e.get("date", 20240315))
    else:
        rec += struct.pack(">i", e["expiration"]) + e["right"].encode()
        rec += struct.pack(">i", e["strike"]) + struct.pack(">i", e.get("date", 20240315))
    return rec


def build(spec: dict) -> bytes:
    sec = spec["sec"]
    cols = spec["columns"]
    index = bytearray()
    data = bytearray()
    for e in spec["entries"]:
        block = encode_block(e["rows"])
        rec = contract_record(sec, e)
        index += struct.pack(">H", len(rec)) + rec + b"\0\0\0\0"
        index += struct.pack(">qq", len(data), len(data) + len(block))
        data += block
    head = struct.pack(">i", len(cols)) + b"".join(struct.pack(">i", c) for c in cols)
    head += struct.pack(">qq", len(index), len(data))
    return head + bytes(index) + bytes(data)


# The indices (of common/market.py) that an INDEX day holds, each once. An INDEX record has the
# option layout: the stand-in fills it with the day as the expiration, "C" and a strike of 0.
INDEX_ROOTS = ("SPX", "NDX")


def _contracts(g: dict, sec: str) -> int:
    """The entries of a generated day: the spec's "contracts", at most one per index on INDEX."""
    n = g.get("contracts", 4)
    return min(n, len(INDEX_ROOTS)) if sec.upper() == "INDEX" else n


def generate(g: dict) -> dict:
    """A deterministic day of quotes (or trades) for `contracts` contracts of `rows` rows."""
    rnd = random.Random(g.get("seed", 1))
    sec = g.get("sec", "OPTION")
    cols = QUOTE_COLUMNS
    entries = []
    for c in range(_contracts(g, sec)):
        ms = 34_200_000 + rnd.randrange(1000)
        bid = rnd.randrange(100, 100_000)
        rows = []
        for _ in range(g.get("rows", 10)):
            ms += rnd.randrange(1, 2000)
            bid = max(1, bid + rnd.randrange(-50, 51))
            ask = bid + rnd.randrange(1, 200)
            rows.append([ms, rnd.randrange(1, 500), rnd.randrange(1, 70), bid, rnd.randrange(0, 60),
                         rnd.randrange(1, 500), rnd.randrange(1, 70), ask, rnd.randrange(0, 60), 8,
                         20240315])
        e = {"root": ["SPY", "QQQ", "AAPL", "SPXW"][c % 4], "date": 20240315, "rows": rows}
        if sec == "INDEX":
            e.update(root=INDEX_ROOTS[c % len(INDEX_ROOTS)], expiration=20240315, right="C", strike=0)
        elif sec != "STOCK":
            e.update(expiration=20240419, right="CP"[c % 2], strike=400_000 + 5_000 * c)
        entries.append(e)
    return {"sec": sec, "columns": cols, "entries": entries}


# The data types a flat-file request names (REQ=, its code) and the columns of their day: the
# fields of the historical service's tick records of the same kind, in their order, then the
# price type and the date. A trade-quote row's quote time is its "ms_of_day2".
REQ_TYPES = {1: "EOD", 101: "QUOTE", 103: "OPEN_INTEREST", 104: "OHLC", 201: "TRADE",
             207: "TRADE_QUOTE"}
_QUOTE = [101, 102, 103, 104, 105, 106, 107, 108]
_TRADE = [131, 241, 242, 243, 244, 133, 132, 135, 134, 136, 137, 138, 139]
_BAR = [191, 192, 193, 194, 141, 142]
DAY_COLUMNS = {
    "EOD": [1, 5] + _BAR + _QUOTE + [4, 0],
    "QUOTE": QUOTE_COLUMNS,
    "OPEN_INTEREST": [1, 121, 0],
    "OHLC": [1] + _BAR + [112, 4, 0],
    "TRADE": [1] + _TRADE + [4, 0],
    "TRADE_QUOTE": [1] + _TRADE + [5] + _QUOTE + [4, 0],
}


def req_type(value) -> str | None:
    """The data type a request names, by its code ("201") or its name ("TRADE"); None for
    another."""
    text = str(value).strip().upper()
    name = REQ_TYPES.get(int(text)) if text.isdigit() else text
    return name if name in DAY_COLUMNS else None


def _market_rows(market, inst, req: str, day: int, count: int) -> list[list]:
    """The first `count` rows of one instrument's day of data type `req`, in DAY_COLUMNS order,
    from its market of that day (market.Day), which the historical stand-in answers from too:
    its quotes, its trades, a trade with the quote in force strictly before it (what the
    historical trade-quote answer pairs by default), the bars made of its trades, its
    end-of-day bar and last quote, its open interest."""
    tail = [market.PRICE_TYPE, day]

    def fields(q: dict[str, list]) -> list[list[int]]:
        """The quote fields (the _QUOTE columns; no conditions) of quotes (`Day.quotes_at`'s
        fields, a list each)."""
        zero = [0] * len(q["bid"])
        return [list(row) for row in zip(q["bid_size"], q["bid_exchange"], q["bid"], zero,
                                         q["ask_size"], q["ask_exchange"], q["ask"], zero)]

    def quotes(times) -> list[list[int]]:
        """The quote fields of the quotes at `times`."""
        return fields({name: column.tolist() for name, column in d.quotes_at(times).items()})

    if req == "EOD":
        bar, last = inst.end_of_day(day)
        close = market.close_ms(day)
        return [[close, close, *bar, *fields({name: [v] for name, v in last.items()})[0],
                 *tail]]
    if req == "OPEN_INTEREST":
        return [[market.OPEN_INTEREST_MS, inst.open_interest(day), day]]
    d = inst.day(day)
    if req == "QUOTE":
        times = d.quote_ms[:count]
        return [[ms, *row, *tail] for ms, row in zip(times.tolist(), quotes(times))]
    if req == "OHLC":
        rows = []
        for ms in market.interval_times(market.OPEN_MS, d.close, 60_000)[:count]:
            rows.append([ms, *d.bar(ms, min(ms + 60_000, d.close)), *tail])
        return rows
    quoted = d.quote_before(d.trade_ms[:count], exclusive=True)
    columns = zip(*(getattr(d, name)[:count].tolist() for name in (
        "trade_ms", "sequence", "condition", "size", "exchange", "price")),
        quoted.tolist(), quotes(quoted))
    rows = []
    for ms, sequence, condition, size, exchange, price, quote_ms, quote in columns:
        row = [ms, sequence, 0, 0, 0, 0, condition, size, exchange, price, 0, 1, 0, 0]
        if req == "TRADE_QUOTE":
            row += [quote_ms, *quote]
        rows.append(row + tail)
    return rows


def generate_market(g: dict, seed: int, date=None, sec: str | None = None,
                    req: str | None = None) -> dict:
    """A believable day (the stand-in's --market) for `date` (YYYYMMDD; default the spec's
    "date" or 20240315), `sec` and the data type `req` (defaults: the spec's "sec" and "req",
    else a day of quotes), with that type's columns (DAY_COLUMNS): each contract on its
    underlying's walk of common/market.py, options near the money of that day at the next
    monthly expiration a month out, no condition codes on quotes, one price type, at most
    `rows` rows a contract. An INDEX day holds the indices of INDEX_ROOTS."""
    from common import market

    sec = (sec or g.get("sec", "OPTION")).upper()
    req = req_type(req or g.get("req", "QUOTE")) or "QUOTE"
    day = int(date or g.get("date", 20240315))
    expiration = market.monthly_expiration(day)
    entries = []
    for c in range(_contracts(g, sec)):
        root = ["SPY", "QQQ", "AAPL", "SPXW"][c % 4]
        if sec == "STOCK":
            inst = market.Instrument(seed, root if root != "SPXW" else "MSFT")
        elif sec == "INDEX":
            inst = market.Instrument(seed, INDEX_ROOTS[c % len(INDEX_ROOTS)])
        else:
            strikes = market.chain(seed, root, day, 1 + 2 * (c // 4))
            inst = market.Instrument(seed, root, expiration, strikes[-1], "CP"[c % 2])
        e = {"root": inst.symbol, "date": day,
             "rows": _market_rows(market, inst, req, day, g.get("rows", 10))}
        if sec == "INDEX":
            e.update(expiration=day, right="C", strike=0)
        elif sec != "STOCK":
            e.update(expiration=expiration, right=inst.right, strike=round(inst.strike * 1000))
        entries.append(e)
    return {"sec": sec, "columns": DAY_COLUMNS[req], "entries": entries}


# --- what a client makes of it ----------------------------------------------------------------


def price(value: int, pt: int) -> float:
    if pt == 0:
        return 0.0
    if pt < 10:
        return value / float(10 ** (10 - pt))
    return value * float(10 ** (pt - 10))


def expected_rows(spec: dict) -> list[dict]:
    """Rows as the client decodes them: contract fields, then (name, "int"|"price", value) per
    output column (every column but the first price_type one)."""
    cols = spec["columns"]
    pt_col = cols.index(4) if 4 in cols else None
    out_cols = [i for i in range(len(cols)) if i != pt_col]
    rows = []
    for e in spec["entries"]:
        for r in e["rows"]:
            pt = r[pt_col] if pt_col is not None else 0
            fields = []
            for i in out_cols:
                if pt_col is not None and cols[i] in PRICE_CODES:
                    fields.append([name_of(cols[i]), "price", price(r[i], pt)])
                else:
                    fields.append([name_of(cols[i]), "int", r[i]])
            row = {"symbol": e["root"], "fields": fields}
            if spec["sec"] != "STOCK":
                row.update(expiration=e["expiration"], strike=e["strike"], right=e["right"])
            rows.append(row)
    return rows


def _digits(x: float) -> Decimal:
    return Decimal(repr(x)).normalize()


def csv_number(x: float) -> str:
    return format(_digits(x), "f")


def json_number(x: float) -> str:
    if x == 0:
        return "-0.0" if str(x).startswith("-") else "0.0"
    d = _digits(x)
    sign, digits, exp = d.as_tuple()
    e = len(digits) - 1 + exp
    s = "-" if sign else ""
    if -5 <= e <= 15:
        text = format(abs(d), "f")
        return s + (text if "." in text else text + ".0")
    ds = "".join(map(str, digits))
    mant = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
    return f"{s}{mant}e{'+' if e >= 0 else '-'}{abs(e)}"


def json_string(text: str) -> str:
    out = ['"']
    for ch in text:
        o = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch in "\b\t\n\f\r":
            out.append({"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}[ch])
        elif o < 0x20:
            out.append(f"\\u{o:04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def expected_csv(spec: dict) -> str:
    stock = spec["sec"] == "STOCK"
    cols = spec["columns"]
    pt_col = cols.index(4) if 4 in cols else None
    names = [name_of(cols[i]) for i in range(len(cols)) if i != pt_col]
    lines = [("symbol," if stock else "symbol,expiration,strike,right,") + ",".join(names)]
    for r in expected_rows(spec):
        head = r["symbol"] if stock else f"{r['symbol']},{r['expiration']},{r['strike']},{r['right']}"
        vals = [csv_number(v) if k == "price" else str(v) for _, k, v in r["fields"]]
        lines.append(head + "," + ",".join(vals))
    return "\n".join(lines) + "\n"


def expected_jsonl(spec: dict) -> str:
    out = []
    for r in expected_rows(spec):
        obj: dict[str, str] = {"symbol": json_string(r["symbol"])}
        if spec["sec"] != "STOCK":
            obj.update(expiration=str(r["expiration"]), strike=str(r["strike"]), right=json_string(r["right"]))
        for name, kind, v in r["fields"]:
            obj[name] = json_number(v) if kind == "price" else str(v)
        keys = sorted(obj, key=lambda k: k.encode())
        out.append("{" + ",".join(f"{json_string(k)}:{obj[k]}" for k in keys) + "}\n")
    return "".join(out)
