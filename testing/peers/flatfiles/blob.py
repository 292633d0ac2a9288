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


def generate_market(g: dict, seed: int, date=None, sec: str | None = None) -> dict:
    """`generate`'s day of quotes with believable values (the stand-in's --market), for `date`
    (YYYYMMDD; default the spec's "date" or 20240315) and `sec` (default the spec's): each
    contract quoted on its underlying's walk of common/market.py at the day's times, options
    near the money of that day at the next monthly expiration a month out, no condition codes,
    one price type. An INDEX day quotes the indices of INDEX_ROOTS."""
    from common import market

    sec = (sec or g.get("sec", "OPTION")).upper()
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
        rnd = random.Random(f"flatfile-{seed}-{day}-{c}")
        times = market.tick_times(seed, f"flatfile-{day}-{c}", market.OPEN_MS, market.CLOSE_MS,
                                  1500)[: g.get("rows", 10)]
        rows = []
        for ms in times:
            bid, ask = inst.quote(day, ms, rnd)
            rows.append([ms, market.size(rnd, inst.option), market.exchange(rnd), bid, 0,
                         market.size(rnd, inst.option), market.exchange(rnd), ask, 0,
                         market.PRICE_TYPE, day])
        e = {"root": inst.symbol, "date": day, "rows": rows}
        if sec == "INDEX":
            e.update(expiration=day, right="C", strike=0)
        elif sec != "STOCK":
            e.update(expiration=expiration, right=inst.right, strike=round(inst.strike * 1000))
        entries.append(e)
    return {"sec": sec, "columns": QUOTE_COLUMNS, "entries": entries}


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
