"""Processes that run short of address space right after their client is made, on a busy
machine: how many end (an abort, a signal) and what each capped step gives.

    .venv/bin/python bench/out_of_memory_steps.py [RUNS] [MIB ...]

Each run is a process of its own: it makes a client of the stand-ins (market mode), starts a
thread of its own that waits, then limits its address space (RLIMIT_AS) to what it has mapped
plus MIB MiB and takes these steps, each outcome printed as rows (a count) or MemoryError:
a month of end-of-day bars, a day of one-second quotes, a flat-file day on the main thread and
on the waiting thread, and a live stream until its first three quotes. Five busy loops run on
the machine meanwhile (BUSY_LOOPS in the environment sets how many). Every step's outcome should be rows or MemoryError, and no run should end
otherwise. Defaults: 12 runs at each of +16 and +48 MiB.

Run from a checkout's root (the stand-ins and the module are that checkout's).
"""

import collections
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path.cwd() / "python" / "tests"))

from peers import StandIns, environment  # noqa: E402

BUSY_LOOPS = int(os.environ.get("BUSY_LOOPS", "5"))  # loops spinning beside the runs

CHILD = r"""
import resource, sys, threading, time
import quotarch
from quotarch import Contract

mib = int(sys.argv[1])
client = quotarch.QuotarchClient(quotarch.Credentials("bench@example.com", "pw"),
                                 quotarch.Config.production())

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def outcome(name, call):
    try:
        n = call()
        print(f"{name}: rows {n}", flush=True)
    except MemoryError as e:
        print(f"{name}: MemoryError {e}", flush=True)
    except BaseException as e:
        print(f"{name}: other {type(e).__name__} {e}", flush=True)

def live():
    events = []
    with client.streaming(events.append):
        client.subscribe(Contract.stock("SPY").quote())
        deadline = time.monotonic() + 10
        while sum(e.kind == "quote" for e in events) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
    return len(events)

# The user's thread is made before the limit: what is measured is the pull on it.
go, done = threading.Event(), threading.Event()
def on_a_thread():
    go.wait()
    outcome("flat file (a user thread)", lambda: len(client.flat_files.option_quote("20240315")))
    done.set()
user = threading.Thread(target=on_a_thread)
user.start()

limit = vm_size() + (mib << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
outcome("a month of EOD", lambda: len(client.stock_history_eod("AAPL", "20240101", "20240131")))
outcome("a day of one-second quotes",
        lambda: len(client.stock_history_quote("SPY", "20240315", interval="1s")))
outcome("flat file (main thread)", lambda: len(client.flat_files.option_quote("20240315")))
go.set()
done.wait()
user.join()
outcome("a live stream", live)
print("end", flush=True)
"""


def main() -> int:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 12
    levels = [int(a) for a in sys.argv[2:]] or [16, 48]
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(BUSY_LOOPS)]
    try:
        with StandIns(market=1, quiet=True, play=3) as stand_ins, environment(stand_ins.env):
            for mib in levels:
                ended, seen, strange = [], collections.Counter(), []
                for _ in range(runs):
                    res = subprocess.run([sys.executable, "-c", CHILD, str(mib)], capture_output=True,
                                         text=True, timeout=600)
                    lines = res.stdout.splitlines()
                    if res.returncode != 0 or "end" not in lines:
                        ended.append((res.returncode, res.stderr.strip()[-300:]))
                    for line in lines:
                        if ": " not in line:
                            continue
                        step, what = line.split(": ", 1)
                        kind = what.split(" ", 1)[0]
                        seen[(step, kind)] += 1
                        if kind == "other":
                            strange.append(line)
                print(f"+{mib} MiB, {runs} runs: {len(ended)} ended early")
                for rc, err in ended:
                    print(f"  rc {rc}: {err}")
                for (step, kind), n in sorted(seen.items()):
                    print(f"  {step}: {kind} x {n}")
                for line in strange:
                    print(f"  ! {line}")
    finally:
        for p in busy:
            p.kill()
            p.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
