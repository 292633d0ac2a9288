"""The cost of a small call: 1,000 `stock_history_eod` calls of 50 rows in a row on one client,
against the historical stand-in, beside grpcio + protobuf + zstandard doing the same call and
parse in the same run and process.

Client CPU is this process's CPU time (every thread of it: the module's runtime, I/O and decode
threads, or grpcio's) over the loop; the stand-ins run in processes of their own. Ratios only
(quotarch / grpcio: below 1 means the module costs less). Beside them, per call and counted
over one more loop of each: the voluntary thread switches of every thread of this process (from
/proc/self/task/*/status), and the system calls it makes (counted by `perf stat` attached to this
process, where the machine lets it; "n/a" otherwise). Neither depends on the machine's load.
Ours are counted before grpcio's channel is made, so that its threads are not among them.

    .venv/bin/python bench/small_calls.py [calls] [rows]

Instructions a call: run the loop of our calls alone under callgrind, which the bench switches
on around the loop only:

    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=small.out \\
        .venv/bin/python bench/small_calls.py 100 50 --callgrind
    callgrind_annotate small.out | head   # the total over 100
"""

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "tests"))

from client_methods import config_for, grpc_baseline, stand_ins  # noqa: E402

import quotarch  # noqa: E402

ARGV = [a for a in sys.argv[1:] if not a.startswith("--")]
CALLGRIND = "--callgrind" in sys.argv
CALLS = int(ARGV[0]) if len(ARGV) > 0 else 1000
ROWS = int(ARGV[1]) if len(ARGV) > 1 else 50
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


def voluntary_switches():
    """Voluntary context switches summed over this process's threads."""
    total = 0
    for task in Path("/proc/self/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


class SyscallCount:
    """System calls of this process while the block runs, by `perf stat -p`; None when perf is
    missing or may not watch the process."""

    def __init__(self):
        self.count = None
        self._perf = None
        self._out = Path(f"/tmp/quotarch-small-calls-{os.getpid()}.perf")

    def __enter__(self):
        if shutil.which("perf"):
            self._perf = subprocess.Popen(
                ["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(os.getpid()),
                 "-o", str(self._out)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)  # attached to every thread before the loop starts
        return self

    def __exit__(self, *exc):
        if self._perf is None:
            return
        self._perf.send_signal(signal.SIGINT)
        self._perf.wait(timeout=30)
        try:
            for line in self._out.read_text().splitlines():
                fields = line.split(",")
                if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter" and fields[0].isdigit():
                    self.count = int(fields[0])
        finally:
            self._out.unlink(missing_ok=True)


def counted(fn):
    """(voluntary switches, syscalls or None) per call over CALLS calls."""
    fn()
    with SyscallCount() as sc:
        before = voluntary_switches()
        for _ in range(CALLS):
            fn()
        switches = voluntary_switches() - before
    return switches / CALLS, None if sc.count is None else sc.count / CALLS


def instrumented(fn):
    """Runs CALLS calls with callgrind's instrumentation on around them only."""
    fn()
    pid = str(os.getpid())
    subprocess.run(["callgrind_control", "-i", "on", pid], check=True, stdout=subprocess.DEVNULL)
    for _ in range(CALLS):
        fn()
    subprocess.run(["callgrind_control", "-i", "off", pid], check=True, stdout=subprocess.DEVNULL)


def per_call_text(counts):
    switches, syscalls = counts
    sc = "n/a" if syscalls is None else f"{syscalls:.1f}"
    return f"{switches:.1f} voluntary switches, {sc} syscalls a call"


def main():
    galdor, hadrim = stand_ins()
    try:
        hadrim.command("script", script={"default": {"rows": ROWS}})
        c = config_for(galdor, hadrim)
        client = quotarch.QuotarchClient(quotarch.Credentials("u@example.com", "pw"), c)
        ours = lambda: client.stock_history_eod(*ARGS)  # noqa: E731
        if CALLGRIND:
            instrumented(ours)
            print(f"{CALLS} calls instrumented")
            return
        # Ours counted before grpcio's channel exists: its threads, which wake on timers of their
        # own, would otherwise count in our figure too.
        a_counts = counted(ours)
        ch, baseline = grpc_baseline(hadrim)
        # Alternated, best of three each: the machine's load falls on both alike.
        runs = [(loop(ours), loop(baseline)) for _ in range(3)]
        (a_cpu, a_wall), (b_cpu, b_wall) = min(r[0] for r in runs), min(r[1] for r in runs)
        b_counts = counted(baseline)
        print(f"{CALLS} small calls ({ROWS}-row stock_history_eod), one client, one thread:")
        print(f"  quotarch client CPU {a_cpu * 1e3:.3f} ms/call, wall {a_wall * 1e3:.3f} ms/call; "
              f"{per_call_text(a_counts)}")
        print(f"  grpcio   client CPU {b_cpu * 1e3:.3f} ms/call, wall {b_wall * 1e3:.3f} ms/call; "
              f"{per_call_text(b_counts)}")
        print(f"  ratio client CPU quotarch/grpcio: {a_cpu / b_cpu:.2f}; "
              f"wall: {a_wall / b_wall:.2f}")
        ch.close()
    finally:
        hadrim.stop()
        galdor.stop()


if __name__ == "__main__":
    main()
