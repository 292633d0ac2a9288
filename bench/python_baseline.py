"""A large quote answer as a Python user reads it today without quotarch, beside quotarch.

The historical stand-in (TLS) serves the same answer to both: a few distinct 4 MiB zstd chunks
of stock_history_quote, built by the stand-in itself and repeated. Both connect to its gRPC
server's own port, not through the relay it keeps for the drop faults of tests (as
bench/hadrim_collect does). The baseline is what one writes with grpcio + protobuf (upb) +
zstandard: the raw stream, each ResponseData parsed, its payload decompressed and parsed as a
DataTable; then into pandas, per row (a dict per row, `DataFrame.from_records`) and per column
(a list per header, `DataFrame(dict)`). Prices are scaled by their type, as the library does.
Beside them, the stand-in's one-channel ceiling: the same answer read over one of the library's
bare gRPC channels and decompressed on the reading task, nothing decoded (bench_hadrim_collect
--ceiling-of, from the build tree), which bounds what one request can reach.

Every phase runs in a process of its own, so its peak RSS (VmHWM) owes nothing to another; it
is shown with its growth over the resident size after one untimed warm-up run (imports,
connections), which the peak includes. MB/s counts uncompressed payload (10^6 bytes), the best
of R timed runs.

    .venv/bin/python bench/python_baseline.py [--mb N] [--repetitions R] [--ceiling-bench PATH]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python" / "tests"))

from peers import PeerProcess  # noqa: E402

KEY = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f"
METHOD = "GetStockHistoryQuote"
CHUNK_BYTES = 4 * 1024 * 1024 - 4096
DISTINCT = 4


def build_messages():
    """The distinct messages and their payload bytes, as the stand-in builds them."""
    from hadrim import server, tables

    plan = {"rows": 10**9, "chunk_bytes": CHUNK_BYTES}
    # The stand-in builds rows until the plan's count; a few chunks' worth is enough.
    probe = tables.build_chunks(METHOD, {"rows": 1000})
    per_row = max(1, len(probe[0]) // 1000)
    plan["rows"] = DISTINCT * CHUNK_BYTES // per_row
    messages = server.built_messages(METHOD, plan)[:DISTINCT]
    from hadrim import schema

    pb = schema.pb2()
    payloads = [pb.ResponseData.FromString(m).original_size for m in messages]
    return messages, payloads


def status_kb(key):
    # VmHWM, not ru_maxrss: the latter keeps the parent's high-water mark across exec.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def scaled(v):
    kind = v.WhichOneof("data_type")
    if kind == "price":
        return v.price.value * 10.0 ** (v.price.type - 10) if v.price.type else 0.0
    if kind == "number":
        return v.number
    if kind == "text":
        return v.text
    if kind == "timestamp":
        return v.timestamp.epoch_ms
    return None


def grpc_reader(port, ca):
    import grpc
    import zstandard
    from hadrim import schema

    pb = schema.pb2()
    channel = grpc.secure_channel(
        f"localhost:{port}",
        grpc.ssl_channel_credentials(Path(ca).read_bytes()),
        options=[("grpc.max_receive_message_length", -1)],
    )
    rpc = channel.unary_stream(f"/{schema.SERVICE}/{METHOD}")
    req = schema.request_class(METHOD)()
    req.query_info.session.session_id = "s-1"
    req.params.symbol = "SPY"
    body = req.SerializeToString()
    dctx = zstandard.ZstdDecompressor()

    def tables():
        for msg in rpc(body):
            r = pb.ResponseData.FromString(msg)
            yield pb.DataTable.FromString(dctx.decompress(r.compressed_data, max_output_size=r.original_size))

    return tables


def phase_parse(tables):
    rows = 0
    for t in tables():
        rows += len(t.data_table)
    return rows


def phase_rows(tables):
    import pandas as pd

    records, headers = [], None
    for t in tables():
        headers = headers or list(t.headers)
        for row in t.data_table:
            records.append({h: scaled(v) for h, v in zip(headers, row.values)})
    return len(pd.DataFrame.from_records(records))


def phase_columns(tables):
    import pandas as pd

    headers, columns = None, None
    for t in tables():
        if headers is None:
            headers = list(t.headers)
            columns = [[] for _ in headers]
        for row in t.data_table:
            for col, v in zip(columns, row.values):
                col.append(scaled(v))
    return len(pd.DataFrame(dict(zip(headers, columns))))


def run_phase(name, args):
    """One phase in this process; prints seconds, peak kB and kB at its start."""
    os.environ["SSL_CERT_FILE"] = args.galdor_ca
    os.environ["VANTREL_GALDOR_ACCESS_KEY"] = KEY
    os.environ["VANTREL_HADRIM_CA_FILE"] = args.hadrim_ca
    if name.startswith("quotarch"):
        import quotarch

        c = quotarch.Config.production()
        c.galdor_url = f"https://localhost:{args.galdor_port}/identity/terminal/auth_user"
        c.hadrim_host, c.hadrim_port = "localhost", args.hadrim_port
        client = quotarch.QuotarchClient(quotarch.Credentials("u@example.com", "pw"), c)
        if name == "quotarch":
            run = lambda: len(client.stock_history_quote("SPY", "20240102"))  # noqa: E731
        else:
            run = lambda: len(client.stock_history_quote("SPY", "20240102").to_pandas())  # noqa: E731
    else:
        tables = grpc_reader(args.hadrim_port, args.hadrim_ca)
        body = {"parse": phase_parse, "rows": phase_rows, "columns": phase_columns}[name]
        run = lambda: body(tables)  # noqa: E731
        if name == "parse":
            import pandas  # noqa: F401  (the same imports as the other phases)
    rows = run()  # warm: imports, connections, first allocations
    start = status_kb("VmRSS:")
    best = float("inf")
    for _ in range(args.repetitions):
        t0 = time.perf_counter()
        got = run()
        best = min(best, time.perf_counter() - t0)
        if got != rows:
            raise SystemExit(f"{name}: {rows} rows, then {got}")
    print(json.dumps({"seconds": best, "peak_kb": status_kb("VmHWM:"), "start_kb": start,
                      "rows": rows}))


def ceiling(bench, port, ca, repetitions, total):
    """The one-channel "read + zstd" ceiling in the phases' form, or None (with the reason)."""
    if not Path(bench).exists():
        print(f"  (ceiling: {bench} not built)")
        return None
    env = dict(os.environ, VANTREL_HADRIM_CA_FILE=ca)
    out = subprocess.run([bench, f"--ceiling-of={port}", f"--repetitions={max(1, repetitions)}"],
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        print(f"  (ceiling failed: {out.stderr.strip().splitlines()[-1:]})")
        return None
    seconds, payload = out.stdout.split()
    if int(payload) != total:
        raise SystemExit(f"the ceiling read {payload} payload bytes of {total}")
    return {"seconds": float(seconds)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=100)
    ap.add_argument("--repetitions", type=int, default=1)
    ap.add_argument("--phase")
    ap.add_argument("--ceiling-bench", default=str(REPO / "build" / "bench" / "bench_hadrim_collect"))
    for k in ("galdor_ca", "hadrim_ca"):
        ap.add_argument(f"--{k}")
    for k in ("galdor_port", "hadrim_port"):
        ap.add_argument(f"--{k}", type=int)
    args = ap.parse_args()
    if args.phase:
        run_phase(args.phase, args)
        return

    messages, payloads = build_messages()
    repeat = max(1, round(args.mb * 1e6 / sum(payloads)))
    total = sum(payloads) * repeat
    galdor = PeerProcess("galdor/server.py", "--access-key", KEY, lifetime=3600)
    hadrim = PeerProcess("hadrim/server.py", "--tls", lifetime=3600)
    try:
        hadrim.command("script", script={"default": {"messages_hex": [m.hex() for m in messages],
                                                     "repeat": repeat}})
        print(f"answer: {DISTINCT * repeat} chunks, {total / 1e6:.1f} MB uncompressed, "
              f"{sum(map(len, messages)) * repeat / 1e6:.1f} MB on the wire")
        common = [f"--repetitions={args.repetitions}", f"--galdor_ca={galdor.ca}",
                  f"--hadrim_ca={hadrim.ca}", f"--galdor_port={galdor.port}",
                  f"--hadrim_port={hadrim.info['grpc_port']}"]
        results = {}
        for name in ("parse", "rows", "columns", "quotarch", "quotarch_pandas"):
            out = subprocess.run([sys.executable, __file__, f"--phase={name}", *common],
                                 capture_output=True, text=True)
            if out.returncode != 0:
                results[name] = None
                print(f"  ({name} failed: {out.stderr.strip().splitlines()[-1:]})")
                continue
            results[name] = json.loads(out.stdout.strip().splitlines()[-1])
        results["ceiling"] = ceiling(args.ceiling_bench, hadrim.info["grpc_port"], hadrim.ca,
                                     args.repetitions, total)
        rows = {r["rows"] for k, r in results.items() if r and k != "ceiling"}
        if len(rows) != 1:
            raise SystemExit(f"phases disagree on the row count: {rows}")

        def line(label, r):
            if r is None:
                print(f"  {label:58s}      n/a")
                return
            if "peak_kb" not in r:
                print(f"  {label:58s} {total / r['seconds'] / 1e6:8.1f} MB/s")
                return
            grown = (r["peak_kb"] - r["start_kb"]) / 1024
            print(f"  {label:58s} {total / r['seconds'] / 1e6:8.1f} MB/s   peak RSS "
                  f"{r['peak_kb'] / 1024:6.0f} MiB (+{grown:5.0f})")

        line("grpcio + protobuf + zstandard, parse only", results["parse"])
        line("  same, into pandas (a dict per row)", results["rows"])
        line("  same, into pandas (a list per column)", results["columns"])
        line("quotarch: stock_history_quote into a QuoteTickList", results["quotarch"])
        line("quotarch into pandas (to_pandas)", results["quotarch_pandas"])
        line("stand-in ceiling, 1 channel: read + zstd on the reading task", results["ceiling"])

        def ratio(a, b):
            if results[a] and results[b]:
                return f"{results[b]['seconds'] / results[a]['seconds']:.1f}x"
            return "n/a"

        print(f"  quotarch list / Python parse only: {ratio('quotarch', 'parse')}; "
              f"quotarch into pandas / Python into pandas per column: "
              f"{ratio('quotarch_pandas', 'columns')}, per row: {ratio('quotarch_pandas', 'rows')}")
        print(f"  quotarch into pandas / Python into pandas per column: "
              f"{ratio('quotarch_pandas', 'columns')} (target >= 60x at 100 MB)")
        def share(a):
            if results[a] and results["ceiling"]:
                return f"{results['ceiling']['seconds'] / results[a]['seconds']:.2f}"
            return "n/a"

        print(f"  quotarch into pandas / the one-channel ceiling: {share('quotarch_pandas')} "
              f"(target >= 0.8); the list: {share('quotarch')}")
    finally:
        hadrim.stop()
        galdor.stop()


if __name__ == "__main__":
    main()
