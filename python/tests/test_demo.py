"""The Python demo (examples/demo.py, what `make demo` runs) end to end: it starts its stand-ins,
shows each part of the tour with the stand-in it came from, and stops them again."""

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
