"""Client methods against the historical stand-in, beside a grpcio + protobuf client doing the
same requests and decoding the answers into Python objects.

One run, ratios only (quotarch / baseline: below 1 means the module is faster):
- one-row requests, calls per second, on 1 and 8 threads (as time per call);
- 1,000 `_async` calls gathered on one loop, against 1,000 grpcio futures.

    .venv/bin/python bench/client_methods.py [calls]
"""

import asyncio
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


def main():
    galdor = PeerProcess("galdor/server.py", "--access-key", KEY)
    hadrim = PeerProcess("hadrim/server.py", "--tls")
    os.environ.update(SSL_CERT_FILE=str(galdor.ca), VANTREL_GALDOR_ACCESS_KEY=KEY,
                      VANTREL_HADRIM_CA_FILE=str(hadrim.ca))
    try:
        hadrim.command("script", script={"default": {"rows": 1}})
        c = quotarch.Config.production()
        c.galdor_url = f"https://localhost:{galdor.port}/identity/terminal/auth_user"
        c.hadrim_host, c.hadrim_port = "localhost", hadrim.port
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
    finally:
        hadrim.stop()
        galdor.stop()


if __name__ == "__main__":
    main()
