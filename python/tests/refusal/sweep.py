"""The refusal sweep: for each operation of a warm client, one allocation off the main thread is
refused at the k-th point (the shim refuse_once.c, preloaded into a child process, child.py), and
each point must end in rows, MemoryError or a clear error within a bound, never in an ended
process or a call that waits on, and the next call is served.

    .venv/bin/python python/tests/refusal/sweep.py [--points N] [OP ...]

runs every point of each operation (every n-th, at least N, where there are more; default 60)
against the stand-ins and prints the outcomes per operation; the status is 1 when any point
failed. `make refusal-sweep` runs it. The suite's test (test_refused_allocation.py) runs a few
points of each with `sweep()`.
"""

from __future__ import annotations

import argparse
import collections
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from waiting import scaled  # noqa: E402

OPS = ["history_list", "history_stream", "live_start", "live_stop", "reconnect", "flat_file",
       "first_client"]
# With REFUSAL_KEEP set (a folder), the stderr of each failed point (the refusal's stack
# among it) is kept there.
TRACES = Path(os.environ["REFUSAL_KEEP"]) if os.environ.get("REFUSAL_KEEP") else None

# Code that cannot survive a refused allocation, found among the first callers of the refusal
# (every name of an entry present; a frame without a name is named by its library's file),
# counted apart ("foreign"), not as a failure of ours: the loader, which ends the process when a
# new thread's thread-local data cannot be had, and libcurl 7.88, which frees a block twice
# ("double free or corruption") when a strdup of its own, inside the TLS library's callback of a
# read, is refused. Every other refusal must end in rows, MemoryError or a clear error.
FOREIGN = (("__tls_get_addr",), ("__strdup", "libcurl.so"))
FRAME = re.compile(r"^(\S+)\((\S*?)\+(0x[0-9a-f]+)\)\[")


def refusal_callers(err: str, depth: int = 3) -> str:
    """The names of the first callers of the last refusal in `err` (the shim's stacks; the last
    is the point's own: the child's streams are read apart, so a point's lines cannot be told
    from its neighbours' by where they fall), inlined frames of a library of ours included
    (addr2line)."""
    lines = err.splitlines()
    shim = [i for i, line in enumerate(lines) if "refuse_once.so(" in line]
    if not shim:
        return ""
    start = shim[-1]
    while start + 1 < len(lines) and "refuse_once.so(" in lines[start + 1]:
        start += 1
    names = []
    for line in lines[start + 1:start + 1 + depth]:
        m = FRAME.match(line)
        if not m:
            break
        path, name, offset = m.groups()
        names.append(name or Path(path).name)
        if not name and path.endswith(".so") and "quotarch" in path:
            out = subprocess.run(["addr2line", "-f", "-C", "-i", "-e", path, hex(int(offset, 16) - 1)],
                                 capture_output=True, text=True).stdout
            names.extend(out.splitlines()[0::2])
    return " ".join(names)
CALL_BOUND = 30.0  # seconds a refused call and the next one may take, each (scaled)


def build_shim(folder: Path) -> Path:
    """Compiles the shim into `folder`; returns the library's path."""
    out = folder / "refuse_once.so"
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(out), str(HERE / "refuse_once.c")],
                   check=True)
    return out


@dataclass
class Point:
    k: int
    outcome: str = ""  # rows, memory, error, panic, other; abort or hang for the process's end
    fired: bool = False
    detail: str = ""
    next_ok: bool = False
    next_detail: str = ""
    foreign: bool = False  # the refusal landed in code that cannot report it (FOREIGN)

    @property
    def failed(self) -> bool:
        bad = self.outcome in ("panic", "other", "abort", "hang") or not self.next_ok
        return bad and not self.foreign


@dataclass
class Report:
    op: str
    count: int
    points: list[Point] = field(default_factory=list)

    def failures(self) -> list[Point]:
        return [p for p in self.points if p.failed]

    def summary(self) -> str:
        kinds = collections.Counter(p.outcome for p in self.points)
        fired = sum(p.fired for p in self.points)
        foreign = [p for p in self.points if p.foreign]
        served = sum(p.next_ok for p in self.points)
        head = (f"{self.op}: {self.count} allocations off the main thread, {len(self.points)} points "
                f"({fired} refused): " + ", ".join(f"{k} {n}" for k, n in sorted(kinds.items()))
                + f"; next call served {served}/{len(self.points)}")
        lines = [head]
        errors = collections.Counter(p.detail[:120] for p in self.points if p.outcome == "error")
        lines += [f"    error x{n}: {d}" for d, n in errors.most_common()]
        for p in foreign:
            lines.append(f"  (foreign) k={p.k} {p.outcome}: {p.detail[:200]}")
        for p in self.failures():
            lines.append(f"  ! k={p.k} {p.outcome}: {p.detail[:300]}"
                         + ("" if p.next_ok else f" | next: {p.next_detail[:200]}"))
        return "\n".join(lines)


class Child:
    """One child process; its stdout lines arrive through a queue so that a silent one is seen."""

    def __init__(self, shim: Path, op: str, points: str):
        env = {**os.environ, "LD_PRELOAD": str(shim), "PYTHONUNBUFFERED": "1", "REFUSAL_TRACE": "1",
               "PYTHONFAULTHANDLER": "1"}
        self.proc = subprocess.Popen([sys.executable, str(HERE / "child.py"), op, points], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines: queue.Queue[str | None] = queue.Queue()
        self.err: list[str] = []
        threading.Thread(target=self._pump, daemon=True).start()
        self._err_reader = threading.Thread(target=lambda: self.err.extend(self.proc.stderr),
                                            daemon=True)
        self._err_reader.start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout: float) -> str | None:
        """The next line; None at the end of the output; TimeoutError when none came in time."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError from None

    def stop(self) -> str:
        """Ends the process (killed if still running); returns how it ended and the tail of its
        stderr."""
        status = self.proc.poll()
        if status is None:
            self.proc.kill()
        self.proc.wait()
        self._err_reader.join(scaled(10.0))  # what the process wrote last
        how = "killed here" if status is None else (
            f"signal {signal.Signals(-status).name}" if status < 0 else f"status {status}")
        return f"[{how}] " + " ".join("".join(self.err[-20:]).split())[-400:]


def count(shim: Path, op: str) -> int:
    child = Child(shim, op, "count")
    try:
        line = child.next_line(scaled(120.0))
    except TimeoutError:
        line = None
    tail = child.stop()
    if not line or not line.startswith("count "):
        raise RuntimeError(f"{op}: the unrefused run gave {line!r} ({tail})")
    _, n, kind, *_ = line.split(" ", 3)
    if kind != "rows":
        raise RuntimeError(f"{op}: the unrefused run gave {line!r}")
    return int(n)


def choose(n: int, wanted: int) -> list[int]:
    """Every point when there are at most `wanted`, else `wanted` points spread evenly."""
    if n <= wanted:
        return list(range(1, n + 1))
    return sorted({1 + (i * (n - 1)) // (wanted - 1) for i in range(wanted)})


def judge(point: Point, op: str, err: str) -> None:
    """Marks a failed point foreign when its refusal landed in FOREIGN code; keeps its stderr
    under REFUSAL_KEEP."""
    # A point whose call ended without the refusal made has no stack of its own to judge by.
    callers = refusal_callers(err) if point.fired or point.outcome in ("abort", "hang") else ""
    point.foreign = any(all(name in callers for name in names) for names in FOREIGN)
    if TRACES:
        (TRACES / f"{op}-{point.k}-{point.outcome}.txt").write_text(err + "\ncallers: " + callers + "\n")


def run_points(shim: Path, op: str, ks: list[int]) -> list[Point]:
    """Runs the points in as few processes as their findings allow: a process that ends or stops
    answering is recorded against its point, and so is a client that serves no more; the rest go
    on in a new process. The first client is first in its process: one process per point."""
    done: dict[int, Point] = {}
    todo = list(ks)
    per_process = 1 if op == "first_client" else len(ks)
    while todo:
        batch, todo = todo[:per_process], todo[per_process:]
        child = Child(shim, op, ",".join(map(str, batch)))
        current: Point | None = None
        bound = scaled(60.0)  # the warm-up and start of the process
        ended = None
        while True:
            try:
                line = child.next_line(bound)
            except TimeoutError:
                ended = "hang"
                break
            if line is None:
                ended = "abort"
                break
            word, _, rest = line.partition(" ")
            if word == "point":
                current = done[int(rest)] = Point(int(rest))
                bound = scaled(CALL_BOUND)
            elif word == "outcome" and current:
                _, kind, fired, detail = (rest.split(" ", 3) + [""])[:4]
                current.outcome, current.fired, current.detail = kind, fired == "1", detail
            elif word == "next" and current:
                _, verdict, *detail = rest.split(" ", 2)
                current.next_ok = verdict == "ok"
                current.next_detail = " ".join(detail)
                if current.failed:
                    judge(current, op, "".join(child.err))
                served, current = current.next_ok, None
                if not served:
                    break  # a client that serves no more: the rest go on with a new one
                bound = scaled(60.0)  # the next point's setup
            elif word == "end":
                break
        tail = child.stop()
        missing = [k for k in batch if k not in done]
        if ended and (current is not None or missing):
            if current is None:
                # Ended between points (a setup or a warm-up): charged to the next point.
                current = done[missing[0]] = Point(missing[0])
            seen = f"after outcome {current.outcome}" if current.outcome else "before an outcome"
            current.outcome, current.detail = ended, f"{seen}: {current.detail} | {tail}"
            current.next_ok = False
            current.next_detail = ended
            judge(current, op, "".join(child.err))
        todo = [k for k in batch if k not in done] + todo
    return [done[k] for k in ks if k in done]


def sweep(op: str, wanted: int, shim: Path) -> Report:
    n = count(shim, op)
    return Report(op, n, run_points(shim, op, choose(n, wanted)))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=60)
    parser.add_argument("ops", nargs="*", default=OPS)
    args = parser.parse_args()
    from peers import StandIns, environment

    failed = 0
    with tempfile.TemporaryDirectory() as tmp, \
            StandIns(market=1, quiet=True, play=3) as stand_ins, environment(stand_ins.env):
        shim = build_shim(Path(tmp))
        for op in args.ops:
            started = time.monotonic()
            report = sweep(op, args.points, shim)
            failed += len(report.failures())
            print(report.summary() + f"  [{time.monotonic() - started:.0f} s]", flush=True)
    print(f"{failed} failed points")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
