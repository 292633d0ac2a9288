"""The Python demo (examples/demo.py, what `make demo` runs) end to end: it starts its stand-ins,
shows each part of the tour with the stand-in it came from, and stops them again; their own log
lines stay off stderr. What it prints is what a trader would accept: the contract and dates asked,
chains monotone in strike, bid <= ask, no quote below intrinsic, one spot everywhere (the
stand-ins' walk), live quotes dated today, and local Greeks that agree with the service's and
reprice the quoted mid at the implied volatility they print."""

import os
import pty
import re
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from common import market

import quotarch
from peers import REPO
from waiting import scaled, wait_for

SEED, SPY = 1, "SPY"


def intrinsic(right, spot, strike):
    return max(spot - strike, 0.0) if right == "C" else max(strike - spot, 0.0)


def test_demo_runs_end_to_end():
    run = subprocess.run([sys.executable, str(REPO / "examples" / "demo.py")],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=scaled(120))
    assert run.returncode == 0, run.stdout + run.stderr
    out = run.stdout
    for shown in ("shape: (3900,",
                  "chunk 20:   5850 quotes,  117000 so far, last 20240108 15:59:59",
                  "3900 quotes, as the blocking call gave 3900",
                  "from the local stand-in of the streaming service", "ms_of_day,",
                  "implied_volatility:", "stand-ins stopped"):
        assert shown in out, f"{shown!r} missing from:\n{out}"
    assert out.count("from the local stand-in") == 6
    assert "[peer " not in run.stderr, run.stderr

    # The chain's first rows: the expiration and day asked, a minute apart from the open.
    head = re.findall(r"^\d+ +(\d+) +20240419 +(\d+\.\d) +([CP]) +(\d+\.\d\d) +(\d+\.\d\d) "
                      r"+\d+ +\d+ +(\d{8})$", out, re.M)
    assert len(head) == 5, out
    for k, (ms, strike, right, bid, ask, day) in enumerate(head):
        assert int(ms) == market.OPEN_MS + 60_000 * k and day == "20240102"
        assert float(bid) >= intrinsic(right, market.spot(SEED, SPY, 20240102, int(ms)),
                                       float(strike))
    # The chain at 10:00: calls fall and puts rise with strike, none below intrinsic.
    chain = [tuple(map(float, row)) for row in re.findall(
        r"^ +(\d+\.\d\d) +(\d+\.\d\d) / (\d+\.\d\d) +(\d+\.\d\d) / (\d+\.\d\d)$", out, re.M)]
    assert len(chain) == 5, out
    spot = market.spot(SEED, SPY, 20240102, 36_000_000)
    for strike, cb, ca, pb, pa in chain:
        assert cb < ca <= cb + 0.10 and pb < pa <= pb + 0.10
        assert cb >= intrinsic("C", spot, strike) and pb >= intrinsic("P", spot, strike)
    for lo, hi in zip(chain, chain[1:]):
        assert lo[0] < hi[0] and hi[1] <= lo[1] and hi[2] <= lo[2]
        assert hi[3] >= lo[3] and hi[4] >= lo[4]

    # The larger answer: a week of one contract, the days in order, never a quote backwards.
    chunks = re.findall(r"last (\d{8}) (\d\d:\d\d:\d\d) bid (\d+\.\d\d) ask (\d+\.\d\d)", out)
    assert len(chunks) == 20 and [c[:2] for c in chunks] == sorted(c[:2] for c in chunks)
    assert sorted({c[0] for c in chunks}) == [str(d) for d in market.weekdays(20240102, 20240108)]

    # Live: today's SPY quote, then three calls around it, monotone and above intrinsic.
    today = str(market.now_eastern()[0])
    stock = re.findall(r"^  SPY on (\d{8}): bid (\d+\.\d\d) x \d+, ask (\d+\.\d\d) x \d+$", out,
                       re.M)
    assert len(stock) == 3 and {d for d, _, _ in stock} == {today}, out
    spot = (float(stock[0][1]) + float(stock[0][2])) / 2
    live = re.findall(r"SPY (\d{8}) (\d+)C on (\d{8}): bid (\d+\.\d\d) x (\d+), "
                      r"ask (\d+\.\d\d) x (\d+)", out)
    assert len(live) == 9 and {day for _, _, day, *_ in live} == {today}, out
    by_strike = {}
    for expiration, strike, _, bid, bid_size, ask, ask_size in live:
        assert expiration > today and int(bid_size) > 0 and int(ask_size) > 0
        assert intrinsic("C", spot, float(strike)) <= float(bid) < float(ask) <= float(bid) + 0.10
        by_strike.setdefault(int(strike), []).append((float(bid), float(ask)))
    strikes = sorted(by_strike)
    assert len(strikes) == 3 and abs(strikes[1] - spot) <= 5
    for lo, hi in zip(strikes, strikes[1:]):
        assert max(by_strike[hi]) < min(by_strike[lo])

    # The flat file: the day asked, quotes on the same walk.
    flat = re.findall(r"^  (\w+),(\d{8}),(\d+),([CP]),(\d+),\d+,\d+,(\d+\.\d+),0,\d+,\d+,"
                      r"(\d+\.\d+),0,(\d{8})$", out, re.M)
    assert len(flat) == 3, out
    for symbol, expiration, strike, right, ms, bid, ask, day in flat:
        assert day == "20240315" and expiration > day and float(bid) < float(ask)
        assert float(bid) >= intrinsic(right, market.spot(SEED, symbol, 20240315, int(ms)),
                                       int(strike) / 1000)

    # The Greeks: the service's underlying is the walk's spot; a call's delta is positive and a
    # put's negative; the local Greeks agree, and the printed IV reprices the mid.
    service = re.findall(r"^  (call|put): bid (\d+\.\d\d), ask (\d+\.\d\d), "
                         r"underlying (\d+\.\d\d); iv (\d\.\d{4}), delta (-?\d\.\d{4})", out, re.M)
    local = re.findall(r"^  computed locally from spot (\d+\.\d\d), strike (\d+), rate ([\d.]+), "
                       r"tte ([\d.]+) years, mid ([\d.]+):\n    iv (\d\.\d{4}), delta (-?\d\.\d{4})"
                       r".*\n    implied_volatility: (\d\.\d{7})", out, re.M)
    assert len(service) == 2 and len(local) == 2, out
    for (right, bid, ask, underlying, iv, delta), (s, k, r, t, mid, liv, ldelta, full_iv) in zip(
            service, local):
        assert float(underlying) == float(s) == market.spot(SEED, SPY, 20240102, 36_000_000)
        assert abs(float(mid) - (float(bid) + float(ask)) / 2) < 0.0006  # printed to 3 places
        assert (float(delta) > 0) == (right == "call") and (liv, ldelta) == (iv, delta)
        value = market.bs_value(right == "call", float(s), float(k), float(full_iv), float(r),
                                0.0, float(t))
        assert abs(value - float(mid)) < 0.001


def test_cpp_example_runs_on_the_market_mode():
    """examples/run_demo.sh with the C++ example of the build this module comes from: the chain it
    prints is the expiration and day it asks for, strikes in dollars, quotes on the walk."""
    example = Path(quotarch.__file__).resolve().parents[1] / "examples" / "example_demo"
    if not example.exists():
        pytest.skip("no C++ example beside this module (built without examples)")
    run = subprocess.run([str(REPO / "examples" / "run_demo.sh"), str(example)],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=scaled(120),
                         env={**os.environ, "PYTHON": sys.executable})
    assert run.returncode == 0, run.stdout + run.stderr
    assert "option history quote SPY 2025-01-17 on 2024-01-02: 3900 rows" in run.stdout
    rows = re.findall(r"^ +(\d\d):(\d\d):00\.000 (\d{8}) +(\d+\.\d\d) +([CP]) +\d+ "
                      r"+(\d+\.\d{4}) +\d+ +(\d+\.\d{4}) +(\d+\.\d{4})$", run.stdout, re.M)
    assert len(rows) == 5, run.stdout
    for k, (hh, mm, day, strike, right, bid, ask, mid) in enumerate(rows):
        ms = (int(hh) * 60 + int(mm)) * 60_000
        assert ms == market.OPEN_MS + 60_000 * k and day == "20240102"
        assert float(bid) < float(ask) <= float(bid) + 0.10
        assert float(bid) >= intrinsic(right, market.spot(SEED, SPY, 20240102, ms), float(strike))


class DemoInATerminal:
    """examples/demo.py on a pseudo-terminal of its own, as `make demo` runs in a shell: the
    terminal's Ctrl-C (the byte 0x03 typed into it) reaches the demo's process group only. SIGINT
    is put back to its default in the child, so a suite started with it ignored (a background
    job) still tests the interrupt. Its temporary files, and its stand-ins', go to `tmpdir`."""

    def __init__(self, tmpdir: Path):
        self.started = time.monotonic()
        pid, self.fd = pty.fork()
        if pid == 0:  # the child: exec at once
            try:
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                os.execve(sys.executable, [sys.executable, str(REPO / "examples" / "demo.py")],
                          {**os.environ, "TMPDIR": str(tmpdir)})
            finally:
                os._exit(127)
        self.pid = pid
        self.out = b""
        self.status = None

    def read_until(self, text: bytes, timeout: float) -> bool:
        end = time.monotonic() + scaled(timeout)
        while text not in self.out and self.status is None and time.monotonic() < end:
            self._pump(0.05)
        return text in self.out

    def _pump(self, wait: float) -> None:
        ready, _, _ = select.select([self.fd], [], [], wait)
        if ready:
            try:
                self.out += os.read(self.fd, 65536)
            except OSError:  # the child closed the terminal
                pass
        if self.status is None:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.status = status

    def wait(self, timeout: float) -> int | None:
        end = time.monotonic() + scaled(timeout)
        while self.status is None and time.monotonic() < end:
            self._pump(0.05)
        for _ in range(5):  # what is still in the terminal
            self._pump(0.01)
        return None if self.status is None else os.waitstatus_to_exitcode(self.status)

    def children(self) -> list[int]:
        """The pids of the demo's child processes (its stand-ins)."""
        out = []
        for stat in Path("/proc").glob("[0-9]*/stat"):
            try:
                fields = stat.read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == self.pid:
                out.append(int(stat.parent.name))
        return out

    def kill(self) -> None:
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            self.wait(10)
        os.close(self.fd)


def gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"


# The live case presses Ctrl-C once the section's first quote is printed, inside asyncio.run's
# task: asyncio.run of Python 3.11 installs its SIGINT handler a few steps before it resets its
# count of interrupts, and a Ctrl-C between the two (the section's heading just printed, on a busy
# machine) ends the run with CancelledError instead of KeyboardInterrupt, whoever runs it.
@pytest.mark.parametrize("at", [None, "start", b"a larger answer", b"  SPY on "],
                         ids=["whole", "ctrl-c-starting", "ctrl-c-in-the-larger-answer",
                              "ctrl-c-live"])
def test_demo_in_a_terminal_runs_through_or_stops_at_ctrl_c(at, tmp_path):
    """The whole demo in a terminal, and a Ctrl-C typed while its stand-ins start and at two of
    its sections: it then ends with KeyboardInterrupt (not a stand-in's reset connection), and
    its stand-ins, which run in process groups of their own and never see the Ctrl-C, are
    stopped by it, those still starting at once; none leaves a file behind. The times are
    printed (pytest -s shows them); the bounds only tell a hang from a slow machine."""
    demo = DemoInATerminal(tmp_path)
    try:
        if at is None:
            code = demo.wait(120)
            took = time.monotonic() - demo.started
            print(f"\nthe demo in a terminal: {took:.1f} s")
            text = demo.out.decode(errors="replace")
            assert code == 0, text
            assert "stand-ins stopped; done in" in text
            assert os.listdir(tmp_path) == []
            return
        if at == "start":  # all four are started together, before any announces itself
            stand_ins = []

            def four_started():
                stand_ins[:] = demo.children()  # the scan that saw all four is the one kept
                return demo.wait(0) is None and len(stand_ins) == 4

            assert wait_for(four_started, 60), stand_ins
        else:
            assert demo.read_until(at, 120), demo.out.decode(errors="replace")
            # What the demo says it started (a scan of /proc can miss a process on a busy machine).
            said = re.search(r"started on this machine \(([^)]*)\)", demo.out.decode(errors="replace"))
            assert said, demo.out.decode(errors="replace")
            named = dict(re.findall(r"(\w+) pid (\d+)", said[1]))
            assert sorted(named) == ["flatfiles", "galdor", "hadrim", "strevo"], said[1]
            stand_ins = [int(pid) for pid in named.values()]
        pressed = time.monotonic()
        os.write(demo.fd, b"\x03")
        code = demo.wait(30)
        took = time.monotonic() - pressed
        print(f"\nCtrl-C at {at if at == 'start' else at.decode()!r}: the demo ended "
              f"{took:.2f} s later")
        text = demo.out.decode(errors="replace")
        assert code is not None and code != 0, text
        assert "KeyboardInterrupt" in text and "NetworkError" not in text, text
        assert wait_for(lambda: all(gone(p) for p in stand_ins), 10), stand_ins
        assert os.listdir(tmp_path) == []
    finally:
        demo.kill()
