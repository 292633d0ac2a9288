"""Live streaming into Python against the streaming stand-in, beside a plain Python loop calling
the same callback over the same events collected beforehand (ratio = stream time / loop time):

- a burst of N open-interest ticks into a callback, through `EventIterator` and via `async for`
  (drops printed: a burst faster than the consumer overfills the event ring whatever the policy);
- the same burst through the Arrow batch session (`streaming_async_batches`), rows/s beside the
  list session (`streaming_async`);
- receive-to-callback latency (`time.time_ns() - received_at_ns`), p50/p99, at 10k and 100k
  events/s, beside a C++ no-op delivery on the same stream at the same rate.

    .venv/bin/python bench/python_streaming.py [events]    (default 1,000,000)
"""

import asyncio
import logging
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "tests"))

from peers import PeerProcess  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

from live_ticks import Counter, ticks, until  # noqa: E402

import quotarch  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000


def write(data):
    fd, path = tempfile.mkstemp(prefix="quotarch-bench-")
    os.write(fd, data)
    os.close(fd)
    return path


FAILED = []


def failed(what):
    """A run that did not complete: said instead of its figure, and the exit status is 1."""
    print(f"  FAILED: {what}")
    FAILED.append(what)


def main():
    logging.disable(logging.WARNING)  # the unannounced contract ids warn now and then
    strevo = PeerProcess("strevo/server.py")
    os.environ["VANTREL_STREVO_PIN"] = "localhost=" + strevo.info["spki_sha256"]
    os.environ["VANTREL_STREVO_HOST"] = "localhost"
    os.environ["VANTREL_STREVO_PORT"] = str(strevo.port)
    creds = quotarch.Credentials("bench@example.com", "pw")
    client = quotarch.StrevoClient(creds, quotarch.Config.production())
    burst = write(ticks(1, N))
    try:
        # callback
        cb = Counter()
        client.start_streaming(cb)
        time.sleep(0.2)
        t0 = time.perf_counter()
        threading.Thread(target=strevo.command, args=("blast",), kwargs={"file": burst}).start()
        done_cb = until(lambda: cb.n + client.dropped_event_count() >= N)
        t_cb = time.perf_counter() - t0
        dropped_cb = client.dropped_event_count()
        if not done_cb:
            failed(f"callback: {cb.n} of {N} events arrived ({dropped_cb} dropped) within 120 s")
        client.stop_streaming()
        client.await_drain(10000)

        # EventIterator
        it = client.start_streaming_iter()
        next(it)
        collected = []
        # The drop count starts again at every start and reconnect: the drops of this run are
        # summed across such restarts (a count lower than the last one read started again).
        drops = {"before": -client.dropped_event_count(), "last": client.dropped_event_count()}

        def dropped_so_far():
            now = client.dropped_event_count()
            if now < drops["last"]:
                drops["before"] += drops["last"]
            drops["last"] = now
            return max(0, drops["before"] + now)

        t0 = time.perf_counter()
        threading.Thread(target=strevo.command, args=("blast",), kwargs={"file": burst}).start()
        # Events the queue dropped never arrive: once delivered and dropped make N, a watcher
        # stops the stream, which ends the iteration.
        done = threading.Event()

        def watch():
            while not done.wait(0.01):
                if len(collected) + dropped_so_far() >= N:
                    client.stop_streaming()
                    return

        threading.Thread(target=watch, daemon=True).start()
        for e in it:
            if type(e) is quotarch.OpenInterest:
                collected.append(e)
                if len(collected) >= N:
                    break
        done.set()
        t_it = time.perf_counter() - t0
        dropped_it = dropped_so_far()
        client.stop_streaming()

        # async for, Block
        async def run_async():
            got = 0
            async with client.streaming_async(max_queue_depth=1 << 20) as s:
                await s.__anext__()
                t = time.perf_counter()
                threading.Thread(target=strevo.command, args=("blast",), kwargs={"file": burst}).start()
                async for batch in s:
                    for e in batch:
                        if type(e) is quotarch.OpenInterest:
                            got += 1
                    if got >= N:
                        break
                return time.perf_counter() - t, s.dropped_event_count()

        t_async, dropped_async = asyncio.run(run_async())

        # the Arrow batch session over the same burst
        async def run_arrow():
            rows = 0
            async with client.streaming_async_batches(max_queue_depth=1 << 20) as s:
                await asyncio.sleep(0.2)
                t = time.perf_counter()
                threading.Thread(target=strevo.command, args=("blast",), kwargs={"file": burst}).start()
                async for batch in s:
                    rows += batch.num_rows
                    if rows >= N:
                        break
                return time.perf_counter() - t, s.dropped_event_count()

        t_arrow, dropped_arrow = asyncio.run(run_arrow())

        # the plain loop over the same events
        base = Counter()
        t0 = time.perf_counter()
        for e in collected:
            base(e)
        t_loop = time.perf_counter() - t0

        # Rates count the events delivered (a dropped event costs no callback), per-event times
        # are compared with the plain loop's.
        per_loop = t_loop / len(collected)
        print(f"burst of {N} events (plain loop over the collected events: {1e-6 / per_loop:.2f} M/s):")
        if len(collected) + dropped_it < N:
            failed(f"EventIterator: {len(collected)} of {N} events arrived ({dropped_it} dropped)")
        runs = [("callback", t_cb, dropped_cb, done_cb), ("EventIterator", t_it, dropped_it,
                len(collected) + dropped_it >= N), ("async for", t_async, dropped_async, True)]
        for name, t, d, done in runs:
            if not done:
                continue
            per = t / max(N - d, 1)
            print(f"  {name:14s} {1e-6 / per:6.2f} M events/s, {per / per_loop:6.1f}x the plain loop's "
                  f"time per event, {d} dropped")
        print(f"  Arrow batches  {N / t_arrow / 1e6:6.2f} M rows/s, {t_async / t_arrow:6.2f}x the list session's "
              f"events/s, {dropped_arrow} dropped")

        # latency at fixed rates, beside a C++ no-op delivery on the same stream
        def pct(lat):
            lat = sorted(lat)
            if not lat:
                return float("nan"), float("nan")
            return lat[len(lat) // 2] / 1e3, lat[min(len(lat) - 1, int(len(lat) * 0.99))] / 1e3

        for rate in (10_000, 100_000):
            m = rate  # one second of traffic
            paced = write(ticks(2, m))

            def feed(paced=paced, rate=rate):
                time.sleep(0.2)
                strevo.command("trickle", file=paced, rate=rate, chunk=max(1, rate // 1000))

            lat = []

            def record(event, lat=lat):
                if type(event) is quotarch.OpenInterest:
                    lat.append(time.time_ns() - event.received_at_ns)

            client.start_streaming(record)
            feed()
            done_lat = until(lambda: len(lat) + client.dropped_event_count() >= m, 30)
            dropped_py = client.dropped_event_count()
            client.stop_streaming()
            client.await_drain(10000)
            native, dropped_cpp = quotarch._strevo_noop_latencies(client, m, feed)
            (p50, p99), (c50, c99) = pct(lat), pct(native)
            if not done_lat or len(native) + dropped_cpp < m:
                failed(f"latency at {rate // 1000}k events/s: {len(lat)} of {m} events arrived in Python "
                       f"({dropped_py} dropped), {len(native)} in C++ ({dropped_cpp} dropped)")
                os.unlink(paced)
                continue
            print(f"  latency at {rate // 1000:3d}k events/s: p50 {p50:8.1f} us, p99 {p99:8.1f} us; "
                  f"C++ no-op delivery p50 {c50:6.1f} us, p99 {c99:6.1f} us; ratio p50 {p50 / c50:6.1f}x, "
                  f"p99 {p99 / c99:6.1f}x ({dropped_py} / {dropped_cpp} dropped)")
            os.unlink(paced)
    finally:
        client.stop_streaming()
        os.unlink(burst)
        strevo.stop()


if __name__ == "__main__":
    main()
    if FAILED:
        print(f"{len(FAILED)} run(s) did not complete; no figure printed for them")
        sys.exit(1)
