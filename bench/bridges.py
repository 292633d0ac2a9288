"""The bridges on their own, through the module's test requests (no stand-in needed), each beside
a Python baseline in the same run. Ratios only (bridge / baseline):

- time per blocking call through run_blocking (a request that ends at once) against a bare
  release and re-take of the interpreter (`time.sleep(0)`);
- 10,000 awaitables of spawn_awaitable gathered on one loop against 10,000 no-op
  `loop.run_in_executor` calls;
- time per chunk handed to a Python handler by stream() and by stream_async against a Python
  loop calling the same handler on the same lists (the fixed cost of a hand-off);
- the delay from SIGINT to KeyboardInterrupt in a blocked call, against the 20 ms slice.

    .venv/bin/python bench/bridges.py [calls]
"""

import asyncio
import os
import signal
import statistics
import subprocess
import sys
import textwrap
import time

import quotarch

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
SLICE_S = 0.020


def per_call(fn, n):
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n


def blocking():
    quotarch._bridge_call(0)
    a = per_call(lambda: quotarch._bridge_call(0), N)
    b = per_call(lambda: time.sleep(0), N)
    print(f"blocking call through run_blocking: {a / b:.1f}x the time of a bare interpreter "
          "release and re-take")


def awaitables():
    async def ours():
        t0 = time.perf_counter()
        await asyncio.gather(*(quotarch._bridge_call_async(0) for _ in range(N)))
        return time.perf_counter() - t0

    async def executor():
        loop = asyncio.get_running_loop()
        t0 = time.perf_counter()
        await asyncio.gather(*(loop.run_in_executor(None, int) for _ in range(N)))
        return time.perf_counter() - t0

    a, b = asyncio.run(ours()), asyncio.run(executor())
    print(f"{N:,} gathered spawn_awaitable: {a / b:.2f}x the time of {N:,} run_in_executor no-ops")


def hand_off():
    chunks = N

    def handler(chunk):
        pass

    lists = [[10 * i, 10 * i + 1] for i in range(chunks)]
    t0 = time.perf_counter()
    for chunk in lists:
        handler(list(chunk))
    base = time.perf_counter() - t0

    t0 = time.perf_counter()
    quotarch._bridge_stream(handler, chunks)
    blocking_s = time.perf_counter() - t0

    async def in_loop():
        await quotarch._bridge_stream(handler, chunks, form="async")

    t0 = time.perf_counter()
    asyncio.run(in_loop())
    async_s = time.perf_counter() - t0
    print(f"hand-off of {chunks:,} two-int chunks, time per chunk: stream() {blocking_s / base:.0f}x, "
          f"stream_async {async_s / base:.0f}x that of a Python loop calling the handler")


def ctrl_c():
    child = textwrap.dedent("""
        import os, signal, sys, threading, time, quotarch
        out = []
        for _ in range(20):
            t = {}
            def fire():
                t["sent"] = time.perf_counter()
                os.kill(os.getpid(), signal.SIGINT)
            threading.Timer(0.05, fire).start()
            try:
                quotarch._bridge_call(5000)
            except KeyboardInterrupt:
                out.append(time.perf_counter() - t["sent"])
        print(" ".join(map(str, out)))
    """)
    res = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, check=True,
                         env=dict(os.environ))
    delays = [float(x) for x in res.stdout.split()]
    print(f"Ctrl-C to KeyboardInterrupt: median {statistics.median(delays) / SLICE_S:.2f}x, "
          f"worst {max(delays) / SLICE_S:.2f}x of the 20 ms slice")


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    blocking()
    awaitables()
    hand_off()
    ctrl_c()
