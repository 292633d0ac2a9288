"""How soon the stand-ins of `make demo` and the README tour (their market mode) start, and how
long their answers of a day take, each against a request with no rows (a holiday: the round trip
and the request's own handling) in the same run.

    .venv/bin/python bench/market_stand_ins.py [ROUNDS]

Run from a checkout's root: the stand-ins and their start code are that checkout's, so the
same file, given by its full path, measures an earlier checkout beside this one.
"""

import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path.cwd() / "python" / "tests"))

from peers import StandIns, environment  # noqa: E402

import quotarch  # noqa: E402

SEED = 1
HOLIDAY = "20240704"


def answers(client):
    """(name, call) of the answers measured: the demo's and the tour's, and whole days."""
    c = dict(strike="475", right="call")
    return [
        ("option chain, a quote a minute (demo)",
         lambda: client.option_history_quote("SPY", "20240419", "20240102", interval="1m")),
        ("a week of one-second quotes (demo)",
         lambda: client.option_history_quote("SPY", "20240419", "20240102", **c,
                                             start_date="20240102", end_date="20240108")),
        ("an option's day of trade-quotes",
         lambda: client.option_history_trade_quote("SPY", "20240419", "20240102", **c)),
        ("a stock's day of quotes", lambda: client.stock_history_quote("SPY", "20240315",
                                                                       interval="tick")),
        ("a stock's day of trades", lambda: client.stock_history_trade("SPY", "20240315")),
        ("a stock's day of one-minute bars",
         lambda: client.stock_history_ohlc("SPY", "20240315", interval="1m")),
        ("four years of end-of-day bars (tour)",
         lambda: [client.stock_history_eod("AAPL", f"{y}0101", f"{y}1231")
                  for y in (2020, 2021, 2022, 2023)]),
        ("a flat file (demo)", lambda: client.flat_files.request("OPTION", "QUOTE", "20240315")),
    ]


def timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main() -> int:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    starts, bases, first, again = [], [], {}, {}
    for _ in range(rounds):
        t0 = time.perf_counter()
        with StandIns(market=SEED, quiet=True) as stand_ins, environment(stand_ins.env):
            starts.append(time.perf_counter() - t0)
            client = quotarch.QuotarchClient(quotarch.Credentials("bench@example.com", "pw"),
                                             quotarch.Config.production())

            def nothing():
                try:
                    client.stock_history_eod("SPY", HOLIDAY, HOLIDAY)
                except quotarch.NoDataFoundError:
                    pass

            nothing()  # the login and the channel, once
            base = statistics.median(timed(nothing) for _ in range(20))
            bases.append(base)
            for name, call in answers(client):
                first.setdefault(name, []).append(timed(call) / base)
                again.setdefault(name, []).append(timed(call) / base)
    print(f"stand-ins start = {statistics.median(starts) * 1000:.0f} ms")
    print(f"a request with no rows = {statistics.median(bases) * 1000:.2f} ms")
    for name in first:
        print(f"{name}: first = {statistics.median(first[name]):.1f}x, again = "
              f"{statistics.median(again[name]):.1f}x a request with no rows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
