"""Client methods against the historical stand-in, beside a grpcio + protobuf client doing the
same requests and decoding the answers into Python objects.

One run, ratios only (quotarch / baseline: below 1 means the module is faster):
- one-row requests, calls per second, on 1 and 8 threads (as time per call);
- 1,000 `_async` calls gathered on one loop, against 1,000 grpcio futures;
- a 1M-row `option_history_quote` into a `QuoteTickList`, against the same bytes fetched raw by
  grpcio and decoded by the core alone (`decode_response_bytes`), with the call's peak RSS over
  the records' own size;
- the argument stage alone (`option_history_quote_builder` with date objects), against a
  plain-Python function doing the same coercions.

    .venv/bin/python bench/client_methods.py [calls]
"""

import asyncio
import datetime as dt
import enum
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "tests"))

import grpc  # noqa: E402
import zstandard  # noqa: E402
from peers import PeerProcess  # noqa: E402

import quotarch  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 400
KEY = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f"
METHOD = "GetStockHistoryEod"


def grpc_baseline(hadrim):
    from hadrim import schema

    pb = schema.pb2()
    ch = grpc.secure_channel(f"localhost:{hadrim.port}",
                             grpc.ssl_channel_credentials(hadrim.ca.read_bytes()))
    rpc = ch.unary_stream(f"/{schema.SERVICE}/{METHOD}")
    req = schema.request_class(METHOD)()
    req.query_info.session.session_id = "s-1"
    req.params.symbol = "AAPL"
    req.params.start_date, req.params.end_date = "20240101", "20240131"
    body = req.SerializeToString()

    def call():
        rows = []
        for msg in rpc(body):
            r = pb.ResponseData.FromString(msg)
            table = pb.DataTable.FromString(zstandard.ZstdDecompressor().decompress(r.compressed_data))
            rows.extend(list(row.values) for row in table.data_table)
        return rows

    return ch, call


def per_call(fn, threads):
    with ThreadPoolExecutor(threads) as pool:
        t0 = time.perf_counter()
        list(pool.map(lambda _: fn(), range(N)))
        return (time.perf_counter() - t0) / N


def raw_quotes(hadrim):
    """A raw grpcio call of GetOptionHistoryQuote: the answer's messages as bytes."""
    from hadrim import schema

    ch = grpc.secure_channel(f"localhost:{hadrim.port}",
                             grpc.ssl_channel_credentials(hadrim.ca.read_bytes()),
                             options=[("grpc.max_receive_message_length", 1 << 30)])
    rpc = ch.unary_stream(f"/{schema.SERVICE}/GetOptionHistoryQuote")
    req = schema.request_class("GetOptionHistoryQuote")()
    req.query_info.session.session_id = "s-1"
    req.params.contract.symbol, req.params.contract.expiration = "SPY", "20240119"
    req.params.date = "20240102"
    body = req.SerializeToString()
    return ch, lambda: list(rpc(body))


def peak_rss_during(fn):
    """fn()'s result and the peak resident set size reached while it ran, over the size before."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak to the current size

    def status(key):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))

    before = status("VmRSS:")
    out = fn()
    return out, status("VmHWM:") - before


def million_rows(hadrim, client):
    hadrim.command("script", script={"default": {"rows": 10_000}})
    ch, fetch = raw_quotes(hadrim)
    chunks = fetch()
    hadrim.command("script", timeout=120, script={"default": {
        "messages_hex": [m.hex() for m in chunks], "repeat": 100}})
    rows = 1_000_000

    def ours():
        return client.option_history_quote("SPY", "20240119", "20240102")

    def bare():
        return quotarch.decode_response_bytes("option_history_quote", fetch())

    for f in (ours, bare):
        if len(f()) != rows:
            raise SystemExit("the stand-in did not send 1M rows")
    a = min(timed(ours) for _ in range(3))
    b = min(timed(bare) for _ in range(3))
    r, peak = peak_rss_during(ours)
    record_bytes = r.to_arrow().nbytes if hasattr(r, "to_arrow") else 0
    print(f"1M-row option_history_quote: {a / b:.2f}x the time of grpcio bytes + core decode")
    if record_bytes:
        print(f"  peak RSS growth {peak / 1e6:.0f} MB = {peak / record_bytes:.2f}x the records' "
              f"{record_bytes / 1e6:.0f} MB")
    del r
    ch.close()


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


class Right(enum.Enum):
    CALL = "C"


def coerce_in_python(symbol, expiration, date, right=None):
    """What the argument stage does for these parameters, written in Python."""
    def text(v):
        if isinstance(v, str):
            return v
        if isinstance(v, enum.Enum) and isinstance(v.value, str):
            return v.value
        raise TypeError("expected str or enum value")

    def day(v):
        if isinstance(v, str):
            return v
        out = v.strftime("%Y%m%d")
        if not isinstance(out, str):
            raise TypeError(f"'{type(out).__name__}' object is not an instance of 'str'")
        return out

    return text(symbol), day(expiration), day(date), None if right is None else text(right)


def argument_stage(client):
    make = getattr(client, "option_history_quote_builder", None)
    if make is None:
        print("argument stage: skipped (this build has no _builder factories)")
        return
    args = ("SPY", dt.date(2024, 1, 19), dt.date(2024, 1, 2))
    n = 200_000

    def loop(fn):
        t0 = time.perf_counter()
        for _ in range(n):
            fn(*args)
        return (time.perf_counter() - t0) / n

    a = min(loop(make) for _ in range(3))
    b = min(loop(coerce_in_python) for _ in range(3))
    print(f"argument stage (_builder, date objects): {a / b:.2f}x the time of plain Python "
          f"({a * 1e9:.0f} ns a call)")


def stand_ins():
    """The login and historical stand-ins, and the environment that trusts them."""
    galdor = PeerProcess("galdor/server.py", "--access-key", KEY)
    hadrim = PeerProcess("hadrim/server.py", "--tls")
    os.environ.update(SSL_CERT_FILE=str(galdor.ca), VANTREL_GALDOR_ACCESS_KEY=KEY,
                      VANTREL_HADRIM_CA_FILE=str(hadrim.ca))
    return galdor, hadrim


def config_for(galdor, hadrim):
    c = quotarch.Config.production()
    c.galdor_url = f"https://localhost:{galdor.port}/identity/terminal/auth_user"
    c.hadrim_host, c.hadrim_port = "localhost", hadrim.port
    return c


def main():
    galdor, hadrim = stand_ins()
    try:
        hadrim.command("script", script={"default": {"rows": 1}})
        c = config_for(galdor, hadrim)
        c.warn_on_buffered_threshold_bytes = 1 << 40  # the 1M-row call is meant to be buffered
        client = quotarch.QuotarchClient(quotarch.Credentials("u@example.com", "pw"), c)
        ch, baseline = grpc_baseline(hadrim)
        ours = lambda: client.stock_history_eod("AAPL", "20240101", "20240131")  # noqa: E731
        ours(), baseline()
        for threads in (1, 8):
            a, b = per_call(ours, threads), per_call(baseline, threads)
            print(f"one-row call, {threads} thread(s): time per call {a / b:.2f}x of grpcio")

        async def gathered():
            t0 = time.perf_counter()
            await asyncio.gather(*(client.stock_history_eod_async("AAPL", "20240101", "20240131")
                                   for _ in range(1000)))
            return time.perf_counter() - t0

        a = asyncio.run(gathered())
        t0 = time.perf_counter()
        with ThreadPoolExecutor(32) as pool:
            list(pool.map(lambda _: baseline(), range(1000)))
        b = time.perf_counter() - t0
        print(f"1,000 gathered _async calls: {a / b:.2f}x of grpcio on 32 threads")
        ch.close()
        argument_stage(client)
        million_rows(hadrim, client)
    finally:
        hadrim.stop()
        galdor.stop()


if __name__ == "__main__":
    main()
