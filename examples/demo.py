"""quotarch from Python, end to end, against the local stand-ins of the vendor's services.

    .venv/bin/python examples/demo.py          (or: make demo)

Starts the stand-ins of the login, historical, streaming and flat-file services on this machine
(testing/peers; no network, no vendor account), points the client's settings at them, and then
runs what a user's first session would: one trading day of option quotes into pandas, a larger
answer streamed chunk by chunk, the same request under asyncio, live quotes from an `async for`,
a flat file pulled to CSV, and Greeks and implied volatility computed locally. Every figure it
prints comes from a stand-in (seeded, made-up prices that only look like a market), and every
stand-in is stopped however the script ends.
"""

from __future__ import annotations

import asyncio
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))

from peers import StandIns  # noqa: E402  (the stand-ins' own start code)

SYMBOL, EXPIRATION, DAY = "SPY", "20240419", "20240102"
DAY_ROWS = 23_400  # 09:30 to 16:00, one quote a second
BIG_REPEAT = 5  # the larger answer: the day's chunks five times over
MARKET_SEED = 1


def section(title: str, source: str) -> None:
    print(f"\n== {title} (from the local stand-in of the {source})")


def play_data(stand_ins: StandIns) -> None:
    """What the stand-ins serve: a day of quotes in 4 chunks, the larger answer in 20 chunks,
    and a flat file of option quotes."""
    day = {"rows": DAY_ROWS, "chunk_rows": DAY_ROWS // 4}
    stand_ins.hadrim.command("script", script={
        "methods": {"GetOptionHistoryQuote": [day, {**day, "repeat": BIG_REPEAT}, day]}})
    stand_ins.flatfiles.command("blob", spec={"generate": {
        "sec": "OPTION", "kind": "quote", "contracts": 3, "rows": 4, "seed": 1}})


def tour(stand_ins: StandIns, workdir: Path) -> None:
    import quotarch
    from quotarch import BackpressurePolicy, Config, Contract, Credentials, QuotarchClient

    creds = Credentials("demo@example.com", "demo-password")
    client = QuotarchClient(creds, Config.production())
    print(f"logged in: {client!r}")

    section(f"{SYMBOL} {EXPIRATION} option quotes on {DAY}", "historical service")
    ticks = client.option_history_quote(SYMBOL, EXPIRATION, DAY)
    frame = ticks.to_pandas()
    print(frame[["ms_of_day", "bid", "ask", "bid_size", "ask_size", "date"]].head())
    print(f"shape: {frame.shape}")

    section("a larger answer through stream(), one line per chunk", "historical service")
    seen = {"chunks": 0, "rows": 0}

    def on_chunk(chunk):
        seen["chunks"] += 1
        seen["rows"] += len(chunk)
        print(f"  chunk {seen['chunks']:2}: {len(chunk):6} quotes, {seen['rows']:7} so far, "
              f"last bid {chunk[-1].bid:.2f}")

    client.option_history_quote_builder(SYMBOL, EXPIRATION, DAY).stream(on_chunk)

    section("the same day, awaited under asyncio", "historical service")

    async def fetch():
        return await client.option_history_quote_async(SYMBOL, EXPIRATION, DAY)

    print(f"{len(asyncio.run(fetch()))} quotes, as the blocking call gave {len(ticks)}")

    section("live quotes of three contracts, from an async for", "streaming service")

    async def live():
        contracts = [Contract.option(SYMBOL, expiration="20260620", strike=k, right="C")
                     for k in ("540", "550", "560")]
        quotes = []
        async with client.streaming_async(backpressure=BackpressurePolicy.DropOldest) as session:
            await session.subscribe_many([c.quote() for c in contracts])
            async for batch in session:
                for event in batch:
                    if isinstance(event, quotarch.ContractAssigned):
                        # The stand-in plays three quotes for each contract it assigns.
                        stand_ins.strevo.command("sequence", code=21, contract_id=event.id, count=3,
                                                 seed=event.id)
                    elif isinstance(event, quotarch.Quote):
                        quotes.append(event)
                        c = event.contract
                        print(f"  {c.symbol} {c.expiration} {c.strike_dollars:g}{c.right}: "
                              f"bid {event.bid:.2f} x {event.bid_size}, ask {event.ask:.2f} x "
                              f"{event.ask_size}")
                    else:
                        print(f"  {event.kind}")
                if len(quotes) >= 3 * len(contracts):
                    break

    asyncio.run(asyncio.wait_for(live(), 30))

    section("one day's option quote flat file, to CSV", "flat-file service")
    path = client.flatfile_to_path("OPTION", "QUOTE", "20240315", str(workdir / "option_quotes"))
    with open(path) as f:
        for line in [next(f) for _ in range(4)]:
            print("  " + line.rstrip())

    print("\n== Greeks and implied volatility, computed locally")
    g = quotarch.all_greeks(spot=500.0, strike=505.0, rate=0.05, div_yield=0.0, tte=30 / 365,
                            option_price=6.25, right="call")
    print(f"  iv {g.iv:.4f}, delta {g.delta:.4f}, gamma {g.gamma:.5f}, theta {g.theta:.4f}, "
          f"vega {g.vega:.4f}")
    iv, error = quotarch.implied_volatility(spot=500.0, strike=505.0, rate=0.05, div_yield=0.0,
                                            tte=30 / 365, option_price=6.25, right="call")
    print(f"  implied_volatility: {iv:.4f} (error {error:.2e})")


def main() -> int:
    start = time.monotonic()
    # Believable prices (the stand-ins' "market" mode), and none of their own log lines.
    with (StandIns(lifetime=120, market=MARKET_SEED, quiet=True) as stand_ins,
          tempfile.TemporaryDirectory() as workdir):
        os.environ.update(stand_ins.env)
        print("stand-ins of the login, historical, streaming and flat-file services started "
              "on this machine")
        play_data(stand_ins)
        tour(stand_ins, Path(workdir))
    print(f"\nstand-ins stopped; done in {time.monotonic() - start:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
