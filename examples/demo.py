"""quotarch from Python, end to end, against the local stand-ins of the vendor's services.

    .venv/bin/python examples/demo.py          (or: make demo)

Starts the stand-ins of the login, historical, streaming and flat-file services on this machine
(testing/peers; no network, no vendor account), points the client's settings at them, and then
runs what a user's first session would: a day's option chain into pandas, a larger answer (a
week of one contract's quotes) streamed chunk by chunk, the same request under asyncio, live
quotes from an `async for`, a flat file pulled to CSV, and the Greeks of the service next to the
same computed locally. Every figure it prints comes from a stand-in in its market mode (seeded,
made-up prices that only look like a market: one walk of the underlying, options priced on it),
and every stand-in is stopped however the script ends.
"""

from __future__ import annotations

import asyncio
import datetime
import importlib
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))

from peers import StandIns  # noqa: E402  (the stand-ins' own start code)
from common import market  # noqa: E402  (the stand-ins' calendar, on the path peers sets)

SYMBOL, EXPIRATION, DAY, WEEK_END = "SPY", "20240419", "20240102", "20240108"
MARKET_SEED = 1
LIVE_TICKS = 3  # ticks the streaming stand-in sends for each contract subscribed
RATE = 0.05  # the rate the stand-ins price options with; the local Greeks use the same
CHUNK_ROWS = 5_850  # rows per answer message (the larger answer comes in 20 of them)
SESSION_CLOSE_MS = 57_600_000  # 16:00 US-Eastern


def section(title: str, source: str) -> None:
    print(f"\n== {title} (from the local stand-in of the {source})")


def play_data(stand_ins: StandIns) -> None:
    """The stand-ins answer what is asked (their market mode); only the size of the historical
    answer's messages is set here."""
    stand_ins.hadrim.command("script", script={"default": {"chunk_rows": CHUNK_ROWS}})


def years_to_expiry(day: str, ms_of_day: int, expiration: str) -> float:
    """Calendar time from a moment of `day` to the 16:00 close of the expiration day, in years."""
    d0, d1 = (datetime.datetime.strptime(d, "%Y%m%d") for d in (day, expiration))
    return ((d1 - d0).days + (SESSION_CLOSE_MS - ms_of_day) / 86_400_000) / 365


def clock(ms_of_day: int) -> str:
    return f"{ms_of_day // 3_600_000:02}:{ms_of_day // 60_000 % 60:02}:{ms_of_day // 1000 % 60:02}"


def tour(workdir: Path) -> None:
    import quotarch
    from quotarch import BackpressurePolicy, Config, Contract, Credentials, QuotarchClient

    creds = Credentials("demo@example.com", "demo-password")
    client = QuotarchClient(creds, Config.production())
    print(f"logged in: {client!r}")

    section(f"{SYMBOL} {EXPIRATION} option chain on {DAY}, a quote a minute", "historical service")
    ticks = client.option_history_quote(SYMBOL, EXPIRATION, DAY, interval="1m")
    frame = ticks.to_pandas()
    print(frame[["ms_of_day", "expiration", "strike", "right", "bid", "ask", "bid_size",
                 "ask_size", "date"]].head().to_string())
    print(f"shape: {frame.shape}")
    at_ten = frame[frame.ms_of_day == 36_000_000]
    print("  the chain at 10:00:00:\n    strike   call bid / ask     put bid / ask")
    for strike, rows in at_ten.groupby("strike"):
        call, put = (rows[rows.right == r].iloc[0] for r in ("C", "P"))
        print(f"  {strike:8.2f}  {call.bid:9.2f} / {call.ask:<6.2f} {put.bid:8.2f} / {put.ask:.2f}")
    strikes = sorted(at_ten.strike.unique())
    atm = strikes[len(strikes) // 2]

    section(f"a larger answer through stream(): the {atm:g} call's one-second quotes from {DAY} "
            f"to {WEEK_END}, one line per chunk", "historical service")
    seen = {"chunks": 0, "rows": 0}

    def on_chunk(chunk):
        # A retried request calls the handler again from its first chunk, so the running total
        # here would count a retried chunk twice: good enough for a display, not for data.
        seen["chunks"] += 1
        seen["rows"] += len(chunk)
        last = chunk[-1]
        print(f"  chunk {seen['chunks']:2}: {len(chunk):6} quotes, {seen['rows']:7} so far, "
              f"last {last.date} {clock(last.ms_of_day)} bid {last.bid:.2f} ask {last.ask:.2f}")

    (client.option_history_quote_builder(SYMBOL, EXPIRATION, DAY).strike(f"{atm:g}").right("C")
     .start_date(DAY).end_date(WEEK_END).stream(on_chunk))

    section("the same chain, awaited under asyncio", "historical service")

    async def fetch():
        return await client.option_history_quote_async(SYMBOL, EXPIRATION, DAY, interval="1m")

    print(f"{len(asyncio.run(fetch()))} quotes, as the blocking call gave {len(ticks)}")

    section(f"live: the {SYMBOL} quote, then three calls around it, from an async for",
            "streaming service")
    # The first monthly expiration 60 days out (a holiday third Friday moves to the Thursday).
    expiration = str(market.monthly_expiration(datetime.date.today(), 60))

    async def live():
        quotes, options = [], []
        # A bound on the whole section that leaves a Ctrl-C what it is: asyncio.run cancels its
        # task, and the cancel ends the section (asyncio.wait_for of Python 3.11 would hand back
        # the section's result instead if it had finished meanwhile).
        async with (asyncio.timeout(30),
                    client.streaming_async(backpressure=BackpressurePolicy.DropOldest) as session):
            await session.subscribe(Contract.stock(SYMBOL).quote())
            async for batch in session:
                for event in batch:
                    if isinstance(event, quotarch.Quote):
                        c = event.contract
                        if c.sec_type == "STOCK":
                            print(f"  {c.symbol} on {event.date}: bid {event.bid:.2f} x "
                                  f"{event.bid_size}, ask {event.ask:.2f} x {event.ask_size}")
                            if not options:
                                mid = (event.bid + event.ask) / 2
                                step = 5 * round(mid / 5)
                                options = [Contract.option(SYMBOL, expiration=expiration,
                                                           strike=str(step + k), right="C")
                                           for k in (-10, 0, 10)]
                                await session.subscribe_many([o.quote() for o in options])
                            continue
                        quotes.append(event)
                        print(f"  {c.symbol} {c.expiration} {c.strike_dollars:g}{c.right} on "
                              f"{event.date}: bid {event.bid:.2f} x {event.bid_size}, ask "
                              f"{event.ask:.2f} x {event.ask_size}")
                    else:
                        print(f"  {event.kind}")
                if options and len(quotes) >= 3 * len(options):
                    break

    asyncio.run(live())

    section("one day's option quote flat file, to CSV", "flat-file service")
    path = client.flatfile_to_path("OPTION", "QUOTE", "20240315", str(workdir / "option_quotes"))
    with open(path) as f:
        for line in [next(f) for _ in range(4)]:
            print("  " + line.rstrip())

    section(f"Greeks of the {atm:g} call and put at 10:00:00 on {DAY}", "historical service")
    t = years_to_expiry(DAY, 36_000_000, EXPIRATION)
    for right in ("call", "put"):
        g = client.option_history_greeks_all(SYMBOL, EXPIRATION, DAY, strike=f"{atm:g}",
                                             right=right, interval="1m", start_time="10:00:00",
                                             end_time="10:01:00")[0]
        mid = (g.bid + g.ask) / 2
        print(f"  {right}: bid {g.bid:.2f}, ask {g.ask:.2f}, underlying {g.underlying_price:.2f}; "
              f"iv {g.implied_volatility:.4f}, delta {g.delta:.4f}, gamma {g.gamma:.5f}, "
              f"theta {g.theta:.4f}, vega {g.vega:.4f}")
        print(f"  computed locally from spot {g.underlying_price:.2f}, strike {atm:g}, "
              f"rate {RATE}, tte {t:.6f} years, mid {mid:.3f}:")
        local = quotarch.all_greeks(spot=g.underlying_price, strike=atm, rate=RATE, div_yield=0.0,
                                    tte=t, option_price=mid, right=right)
        print(f"    iv {local.iv:.4f}, delta {local.delta:.4f}, gamma {local.gamma:.5f}, "
              f"theta {local.theta:.4f}, vega {local.vega:.4f}")
        iv, error = quotarch.implied_volatility(spot=g.underlying_price, strike=atm, rate=RATE,
                                                div_yield=0.0, tte=t, option_price=mid,
                                                right=right)
        print(f"    implied_volatility: {iv:.7f} (error {error:.2e})")


def main() -> int:
    start = time.monotonic()
    # pandas and pyarrow take a second or so to import: let that happen while the stand-ins
    # start.
    threading.Thread(target=lambda: [importlib.import_module(m) for m in ("pandas", "pyarrow")],
                     daemon=True).start()
    # Believable prices (the stand-ins' "market" mode), and none of their own log lines.
    # The streaming stand-in plays three quotes for each contract it assigns.
    with (StandIns(lifetime=120, market=MARKET_SEED, quiet=True, play=LIVE_TICKS) as stand_ins,
          tempfile.TemporaryDirectory() as workdir):
        os.environ.update(stand_ins.env)
        started = ", ".join(f"{Path(p.script).parent.name} pid {p.info['pid']}" for p in stand_ins.peers)
        print("stand-ins of the login, historical, streaming and flat-file services started "
              f"on this machine ({started})")
        play_data(stand_ins)
        tour(Path(workdir))
    print(f"\nstand-ins stopped; done in {time.monotonic() - start:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
