"""What a pool's thread starts cost: `import quotarch` in a fresh interpreter (the shared runtime's
threads start there) against the bare interpreter's start, and a client made (logged in to the
login stand-in) and dropped, its decode threads started and ended, against as many Python threads
started and joined, each beside its baseline in the same run. On a loaded machine each thread
start waits to be scheduled; a pool whose threads start together waits about once.

    .venv/bin/python bench/thread_starts.py [imports] [clients]   (defaults 20 and 2000)
"""

import os
import statistics
import subprocess
import sys
import threading
import time

from client_methods import config_for, stand_ins  # noqa: E402  (puts the stand-ins on the path)

import quotarch  # noqa: E402

IMPORTS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
CLIENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 2000


def wall(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True)
    return time.perf_counter() - t0


def figures(samples):
    s = sorted(samples)
    return statistics.median(s), s[int(len(s) * 0.9)], s[-1]


def imports():
    ours, bare = [], []
    for _ in range(IMPORTS):  # alternated, so that the load falls on both alike
        ours.append(wall([sys.executable, "-c", "import quotarch"]))
        bare.append(wall([sys.executable, "-c", "pass"]))
    (p50, p90, top), (b50, _, _) = figures(ours), figures(bare)
    print(f"import quotarch: p50 = {p50 * 1e3:.0f} ms, p90 {p90 * 1e3:.0f} ms, max {top * 1e3:.0f} ms "
          f"({IMPORTS} runs); ratio to a bare interpreter's start {p50 / b50:.2f}")


def clients(config):
    creds = quotarch.Credentials("u@example.com", "pw")
    made = []
    for _ in range(CLIENTS):
        t0 = time.perf_counter()
        c = quotarch.QuotarchClient(creds, config)
        del c
        made.append(time.perf_counter() - t0)
    decode = client_threads(creds, config)
    started = []
    for _ in range(max(1, CLIENTS // 10)):
        t0 = time.perf_counter()
        pool = [threading.Thread(target=int) for _ in range(decode)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        started.append(time.perf_counter() - t0)
    (p50, p90, top), (b50, _, _) = figures(made), figures(started)
    print(f"a client made and dropped: p50 = {p50 * 1e3:.2f} ms, p90 {p90 * 1e3:.2f} ms, max "
          f"{top * 1e3:.1f} ms ({CLIENTS} clients); ratio to {decode} Python threads started and "
          f"joined {p50 / b50:.2f}")


def client_threads(creds, config):
    """How many threads a client adds to this process (read from /proc)."""

    def count():
        return len(os.listdir("/proc/self/task"))

    before = count()
    c = quotarch.QuotarchClient(creds, config)
    during = count()
    del c
    return max(1, during - before)


if __name__ == "__main__":
    imports()
    galdor, hadrim = stand_ins()
    try:
        clients(config_for(galdor, hadrim))
    finally:
        hadrim.stop()
        galdor.stop()
