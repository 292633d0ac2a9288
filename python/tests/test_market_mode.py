"""The stand-ins' "market" mode (`--market SEED`), what `make demo` and the README tour show: quotes
with the bid at or below the ask, an option at a few dollars and a stock at a few hundred, trades
between bid and ask, bars whose high and low hold the open and close, one price type, believable
sizes; a seed gives the same data every time. Historical answers are read back through the
module's own decoder."""

import pytest
from hadrim import server as hadrim
from strevo import server as strevo

import quotarch

# (historical endpoint, its gRPC method, lowest and highest believable price)
HISTORICAL = [
    ("option_history_quote", "GetOptionHistoryQuote", 0.05, 20.0),
    ("option_history_trade_quote", "GetOptionHistoryTradeQuote", 0.05, 20.0),
    ("stock_history_quote", "GetStockHistoryQuote", 10.0, 1000.0),
    ("stock_history_eod", "GetStockHistoryEod", 10.0, 1000.0),
    ("option_history_ohlc", "GetOptionHistoryOhlc", 0.05, 20.0),
]
SEEDS = [1, 2, 977]


def market_ticks(endpoint, method, seed, rows=1000):
    plan = {"rows": rows, "chunk_rows": 400, "market": seed}
    return quotarch.decode_response_bytes(endpoint, hadrim.built_messages(method, plan))


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("endpoint, method, low, high", HISTORICAL)
def test_historical_market_data_looks_like_a_market(endpoint, method, low, high, seed):
    ticks = market_ticks(endpoint, method, seed)
    assert len(ticks) == 1000
    for t in ticks:
        if hasattr(t, "bid"):
            assert low <= t.bid <= t.ask <= high, t
            assert t.ask - t.bid <= high / 20, t  # a few cents (or ticks) wide
            assert 1 <= t.bid_size <= 3000 and 1 <= t.ask_size <= 3000, t
        if hasattr(t, "price"):
            assert t.bid <= t.price <= t.ask and 1 <= t.size <= 3000, t
        if hasattr(t, "open"):
            assert t.low <= min(t.open, t.close) <= max(t.open, t.close) <= t.high, t
            assert low <= t.low and t.high <= high and t.volume > 0, t
    if not hasattr(ticks[0], "open"):
        # The price moves, but as a walk: no jump of more than a few steps between rows.
        bids = [t.bid for t in ticks]
        assert len(set(bids)) > 10
        assert max(abs(a - b) for a, b in zip(bids, bids[1:])) <= high / 20
    again = market_ticks(endpoint, method, seed)
    assert again.to_arrow().equals(ticks.to_arrow())
    other = market_ticks(endpoint, method, seed + 1)
    assert not other.to_arrow().equals(ticks.to_arrow())


@pytest.mark.parametrize("seed", SEEDS)
def test_streaming_market_rows_look_like_a_market(seed):
    pt = 8
    quotes = strevo.market_rows(21, 500, seed, False)
    times = [r[0] for r in quotes]
    assert times == sorted(times) and len(set(times)) == len(times)
    for ms, bid_size, _, bid, _, ask_size, _, ask, _, price_type, _ in quotes:
        assert 5 <= bid <= ask <= 2000 and ask - bid <= 20  # in cents: an option of a few dollars
        assert bid_size >= 1 and ask_size >= 1 and price_type == pt
    long, short = strevo.market_rows(22, 200, seed, False), strevo.market_rows(22, 200, seed, True)
    assert all(len(r) == 16 and r[14] == pt and 5 <= r[9] <= 2000 and r[7] >= 1 for r in long)
    assert all(len(r) == 8 and r[6] == pt and 5 <= r[4] <= 2000 and r[2] >= 1 for r in short)
    for _, o, h, lo, c, volume, count, price_type, _ in strevo.market_rows(24, 200, seed, False):
        assert lo <= min(o, c) <= max(o, c) <= h and volume > 0 and count > 0 and price_type == pt
    assert strevo.market_rows(21, 500, seed, False) == quotes
