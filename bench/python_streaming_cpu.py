"""What a live stream costs the client process while the market trickles: the share of one core
(user + system time of the whole process over the window) at a steady 10, 100, 1,000 and 10,000
ticks/s, each tick written on its own by the streaming stand-in, with

- a Python callback that only counts (`StrevoClient.start_streaming`),
- an `async for` over `streaming_async()` that counts,

beside a bare consumer in the same run: a Python thread on a plain TLS connection to the same
stand-in that logs in, then blocks in `recv` and calls the same counting callback per frame
(ratio = client share / bare share). The idle row is the connected client with no traffic. Each
callback row says whether it is within its goal (at most 1% of a core at 10 and 100 ticks/s, 5% at
1,000, 15% at 10,000).

    .venv/bin/python bench/python_streaming_cpu.py [seconds per rate]    (default 3)
"""

import asyncio
import logging
import os
import resource
import socket
import ssl
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "tests"))

from peers import PeerProcess  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

from live_ticks import Counter, frame, ticks, until  # noqa: E402

import quotarch  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
RATES = (10, 100, 1_000, 10_000)
GOALS = {10: 1.0, 100: 1.0, 1_000: 5.0, 10_000: 15.0}  # the callback's share, percent of a core
FAILED = []


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


class BareConsumer:
    """A logged-in TLS connection read by a thread of its own: blocking reads, one frame at a
    time, the counting callback per tick frame."""

    def __init__(self, peer, on_tick):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # a benchmark of reading, against our own stand-in
        self.sock = ctx.wrap_socket(socket.create_connection(("localhost", peer.port), timeout=30),
                                    server_hostname="localhost")
        user = b"bench@example.com"
        self.sock.sendall(frame(0, b"\x00" + len(user).to_bytes(2, "big") + user + b"pw"))
        self.on_tick = on_tick
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out

    def run(self):
        try:
            while (head := self.exact(2)) is not None:
                if head[0] and self.exact(head[0]) is None:
                    return
                if head[1] == 23:
                    self.on_tick(None)
        except OSError:
            return

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(10)


class TickCounter:
    def __init__(self):
        self.n = 0

    def __call__(self, _):
        self.n += 1


def window(strevo, path, rate, count, seen):
    """The CPU share over one paced write of `path` until `count` ticks were seen (or a limit).
    The end is looked for every 20 ms: a finer look would wake this process's main thread
    thousands of times a second and count that against the stream (the window ends at most
    20 ms late, which lowers a share by under 1% of itself)."""
    c0, t0 = cpu(), time.monotonic()
    strevo.command("trickle", file=path, rate=rate, chunk=1)
    arrived = until(lambda: seen() >= count, 10 + SECONDS, every=0.02)
    share = (cpu() - c0) / (time.monotonic() - t0)
    return share if arrived else None


def main():
    logging.disable(logging.WARNING)
    strevo = PeerProcess("strevo/server.py")
    os.environ["VANTREL_STREVO_PIN"] = "localhost=" + strevo.info["spki_sha256"]
    os.environ["VANTREL_STREVO_HOST"] = "localhost"
    os.environ["VANTREL_STREVO_PORT"] = str(strevo.port)
    client = quotarch.StrevoClient(quotarch.Credentials("bench@example.com", "pw"),
                                   quotarch.Config.production())
    files = {}
    try:
        for rate in RATES:
            fd, files[rate] = tempfile.mkstemp(prefix="quotarch-bench-")
            os.write(fd, ticks(1, max(2, int(rate * SECONDS))))
            os.close(fd)

        cb = Counter()
        client.start_streaming(cb)
        time.sleep(0.5)
        c0, t0 = cpu(), time.monotonic()
        time.sleep(SECONDS)
        idle = (cpu() - c0) / (time.monotonic() - t0)
        c0, t0 = cpu(), time.monotonic()
        time.sleep(SECONDS)
        nothing = (cpu() - c0) / (time.monotonic() - t0)  # the same wait, client still there
        client.stop_streaming()
        client.await_drain(10000)
        print(f"share of one core over {SECONDS:g} s per rate, each tick its own write:")
        print(f"  idle connected client: {100 * idle:5.2f}% (a second idle window: {100 * nothing:5.2f}%)")

        async def run_async(path, rate, count):
            got = [0]
            async with client.streaming_async(backpressure=quotarch.BackpressurePolicy.DropOldest) as s:
                await s.__anext__()  # the login's events

                async def read():
                    async for batch in s:
                        for e in batch:
                            if type(e) is quotarch.OpenInterest:
                                got[0] += 1

                reader = asyncio.ensure_future(read())
                loop = asyncio.get_running_loop()
                share = await loop.run_in_executor(None, window, strevo, path, rate, count,
                                                   lambda: got[0])
                reader.cancel()
                try:
                    await reader
                except asyncio.CancelledError:
                    pass
                return share

        print(f"  {'ticks/s':>8s}  {'bare consumer':>13s}  {'callback':>8s} {'ratio':>7s}  "
              f"{'async for':>9s} {'ratio':>7s}  callback goal")
        for rate in RATES:
            count = max(2, int(rate * SECONDS))
            bare_n = TickCounter()
            bare = BareConsumer(strevo, bare_n)
            time.sleep(0.3)  # logged in: the stand-in writes to the latest connection
            bare_share = window(strevo, files[rate], rate, count, lambda: bare_n.n)
            bare.close()

            cb = Counter()
            client.start_streaming(cb)
            time.sleep(0.3)
            cb_share = window(strevo, files[rate], rate, count, lambda: cb.n)
            client.stop_streaming()
            client.await_drain(10000)

            async_share = asyncio.run(run_async(files[rate], rate, count))
            client.stop_streaming()

            figures = []
            for name, share in (("bare consumer", bare_share), ("callback", cb_share),
                                ("async for", async_share)):
                if share is None:
                    FAILED.append(f"{name} at {rate} ticks/s")
                    print(f"  FAILED: {name} at {rate} ticks/s: not every tick arrived")
                figures.append(share)
            if None in figures:
                continue
            b, c, a = (100 * f for f in figures)
            goal = GOALS[rate]
            print(f"  {rate:8d}  {b:12.2f}%  {c:7.2f}% {c / max(b, 1e-3):6.1f}x  "
                  f"{a:8.2f}% {a / max(b, 1e-3):6.1f}x  {'within' if c <= goal else 'above'} {goal:g}%")
    finally:
        client.stop_streaming()
        for path in files.values():
            os.unlink(path)
        strevo.stop()


if __name__ == "__main__":
    main()
    if FAILED:
        print(f"{len(FAILED)} run(s) did not complete; no figure printed for them")
        sys.exit(1)
