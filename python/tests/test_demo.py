"""The Python demo (examples/demo.py, what `make demo` runs) end to end: it starts its stand-ins,
shows each part of the tour with the stand-in it came from, and stops them again. What it shows
looks like a market (the stand-ins' market mode), and their own log lines stay off stderr."""

import re
import subprocess
import sys

from peers import REPO


def test_demo_runs_end_to_end():
    run = subprocess.run([sys.executable, str(REPO / "examples" / "demo.py")],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    out = run.stdout
    for shown in ("shape: (23400,", "chunk 20:", "23400 quotes, as the blocking call gave 23400",
                  "from the local stand-in of the streaming service", "SPY 20260620 550C: bid",
                  "ms_of_day,", "implied_volatility:", "stand-ins stopped"):
        assert shown in out, f"{shown!r} missing from:\n{out}"
    assert out.count("from the local stand-in") == 5
    live = re.findall(r"C: bid (\d+\.\d\d) x (\d+), ask (\d+\.\d\d) x (\d+)", out)
    assert len(live) == 9, out
    for bid, bid_size, ask, ask_size in live:
        assert 0 < float(bid) <= float(ask) < 100 and int(bid_size) > 0 and int(ask_size) > 0, out
    head = re.findall(r"^\d+ +\d{8} +(\d+\.\d\d) +(\d+\.\d\d) +\d+ +\d+ +20240102$", out, re.M)
    assert len(head) == 5 and all(0 < float(b) <= float(a) < 100 for b, a in head), out
    assert "[peer " not in run.stderr, run.stderr
