"""Builder runs of a large `option_history_quote` answer, served by the historical stand-in from a
few pre-built zstd chunks repeated, against the bare core stream into a C++ handler that does
nothing (the baseline).

One run, ratios only:
- rows per second of `stream()` and `stream_async` into a no-op handler, of `list()` and of
  `list().to_list()`, each as a fraction of the bare core rate;
- `stream()` with a handler that raises on its first chunk (the rest is read, not delivered);
- peak RSS of `stream()` against `list()` and the bare core stream, each in a fresh process.

    .venv/bin/python bench/builders_stream.py [rows]
"""

import asyncio
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "tests"))

from peers import PeerProcess  # noqa: E402

import quotarch  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 5_000_000
CHUNK = 10_000
KEY = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f"


def serve(hadrim, rows):
    block = 100_000 if rows >= 100_000 else rows
    hadrim.command("script", script={"default": {
        "rows": block, "chunk_rows": CHUNK, "repeat": max(1, rows // block)}})


def connect(galdor, hadrim):
    c = quotarch.Config.production()
    c.galdor_url = f"https://localhost:{galdor.port}/identity/terminal/auth_user"
    c.hadrim_host, c.hadrim_port = "localhost", hadrim.port
    return quotarch.QuotarchClient(quotarch.Credentials("u@example.com", "pw"), c)


def builder(client):
    return client.option_history_quote_builder("SPY", "20240119", "20240102")


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def rss_child(mode):
    """Runs one form in this process and prints its peak RSS in KiB."""
    port, ca, gport, gca = sys.argv[3:7]
    os.environ.update(SSL_CERT_FILE=gca, VANTREL_GALDOR_ACCESS_KEY=KEY, VANTREL_HADRIM_CA_FILE=ca)

    class Peer:
        pass

    g, h = Peer(), Peer()
    g.port, h.port = int(gport), int(port)
    b = builder(connect(g, h))
    if mode == "stream":
        b.stream(lambda chunk: None)
    elif mode == "bare":
        quotarch._builder_stream_bare(b)
    else:
        b.list()
    # VmHWM, not ru_maxrss: a child started by vfork keeps its parent's high-water mark in
    # ru_maxrss across exec, so every form would report the parent's peak.
    with open("/proc/self/status") as f:
        print(next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")))


def main():
    galdor = PeerProcess("galdor/server.py", "--access-key", KEY)
    hadrim = PeerProcess("hadrim/server.py", "--tls")
    os.environ.update(SSL_CERT_FILE=str(galdor.ca), VANTREL_GALDOR_ACCESS_KEY=KEY,
                      VANTREL_HADRIM_CA_FILE=str(hadrim.ca))
    try:
        serve(hadrim, ROWS)
        b = builder(connect(galdor, hadrim))
        b.stream(lambda chunk: None)  # warm: channel, decoder threads, allocator
        bare = timed(lambda: quotarch._builder_stream_bare(b))

        def raising(chunk):
            raise RuntimeError("first chunk")

        def stream_raising():
            try:
                b.stream(raising)
            except RuntimeError:
                pass

        async def in_loop():
            await b.stream_async(lambda chunk: None)

        forms = [
            ("stream() into a no-op handler", lambda: b.stream(lambda chunk: None)),
            ("stream_async into a no-op handler", lambda: asyncio.run(in_loop())),
            ("list()", b.list),
            ("list().to_list()", lambda: b.list().to_list()),
            ("stream() whose handler raises on chunk 1", stream_raising),
        ]
        print(f"{ROWS:,} rows in chunks of {CHUNK:,}; bare core stream "
              f"{ROWS / bare / 1e6:.1f} M rows/s")
        for name, fn in forms:
            print(f"{name}: {bare / timed(fn):.2f}x of the bare core rate")
        hadrim.command("calls", clear=True)
        peaks = {}
        for mode in ("stream", "list", "bare"):
            out = subprocess.run(
                [sys.executable, __file__, "--rss", mode, str(hadrim.port), str(hadrim.ca),
                 str(galdor.port), str(galdor.ca)], capture_output=True, text=True, check=True)
            peaks[mode] = int(out.stdout.split()[-1])
        print(f"peak RSS of stream() {peaks['stream'] / peaks['list']:.2f}x of list(), "
              f"{peaks['stream'] / peaks['bare']:.2f}x of the bare core stream "
              f"({peaks['stream'] // 1024} / {peaks['list'] // 1024} / {peaks['bare'] // 1024} MiB)")
    finally:
        hadrim.stop()
        galdor.stop()


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--rss":
        rss_child(sys.argv[2])
    else:
        main()
