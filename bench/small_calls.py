"""The cost of a small call: 1,000 `stock_history_eod` calls of 50 rows in a row on one client,
against the historical stand-in, beside grpcio + protobuf + zstandard doing the same call and
parse in the same run and process.

Client CPU is this process's CPU time (every thread of it: the module's runtime, I/O and decode
threads, or grpcio's) over the loop; the stand-ins run in processes of their own. Ratios only
(quotarch / grpcio: below 1 means the module costs less).

    .venv/bin/python bench/small_calls.py [calls] [rows]
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "tests"))

from client_methods import config_for, grpc_baseline, stand_ins  # noqa: E402

import quotarch  # noqa: E402

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
ROWS = int(sys.argv[2]) if len(sys.argv) > 2 else 50
ARGS = ("AAPL", "20240101", "20240131")  # the call grpc_baseline makes


def loop(fn):
    """(client CPU seconds, wall seconds) per call over CALLS calls."""
    rows = len(fn())
    if rows != ROWS:
        raise SystemExit(f"expected {ROWS} rows, got {rows}")
    cpu0, wall0 = time.process_time(), time.perf_counter()
    for _ in range(CALLS):
        fn()
    return (time.process_time() - cpu0) / CALLS, (time.perf_counter() - wall0) / CALLS


def main():
    galdor, hadrim = stand_ins()
    try:
        hadrim.command("script", script={"default": {"rows": ROWS}})
        c = config_for(galdor, hadrim)
        client = quotarch.QuotarchClient(quotarch.Credentials("u@example.com", "pw"), c)
        ch, baseline = grpc_baseline(hadrim)
        ours = lambda: client.stock_history_eod(*ARGS)  # noqa: E731
        # Alternated, best of three each: the machine's load falls on both alike.
        runs = [(loop(ours), loop(baseline)) for _ in range(3)]
        (a_cpu, a_wall), (b_cpu, b_wall) = min(r[0] for r in runs), min(r[1] for r in runs)
        print(f"{CALLS} small calls ({ROWS}-row stock_history_eod), one client, one thread:")
        print(f"  quotarch client CPU {a_cpu * 1e3:.3f} ms/call, wall {a_wall * 1e3:.3f} ms/call")
        print(f"  grpcio   client CPU {b_cpu * 1e3:.3f} ms/call, wall {b_wall * 1e3:.3f} ms/call")
        print(f"  ratio client CPU quotarch/grpcio: {a_cpu / b_cpu:.2f}; "
              f"wall: {a_wall / b_wall:.2f}")
        ch.close()
    finally:
        hadrim.stop()
        galdor.stop()


if __name__ == "__main__":
    main()
