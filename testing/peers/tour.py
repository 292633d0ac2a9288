"""The stand-ins of the vendor's services for a reader of the README's tour.

    make stand-ins
    .venv/bin/python -m testing.peers.tour [--market SEED] [--lifetime SECONDS]
        (the same from the checkout's root, after `make build`)

Starts the login, historical, streaming and flat-file stand-ins in their market mode (as
`make demo` has them), makes a folder holding what the tour's blocks read (`capture/`, the
recorded answer of one historical call; the flat-file stand-in serves a small generated day), and
prints the lines to paste into the shell that runs the tour: the settings that point
`Config.production()` at the stand-ins, and a `cd` into that folder. Ctrl-C (or SIGTERM, or the
end of --lifetime) stops the stand-ins and removes the folder.

python/tests/test_readme.py prepares its stand-ins with `prepare` too, so the README's blocks
meet the same data in the suite as on a reader's machine.
"""

from __future__ import annotations

import argparse
import shlex
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
if str(REPO / "python" / "tests") not in sys.path:
    sys.path.insert(0, str(REPO / "python" / "tests"))

from peers import StandIns  # noqa: E402  (the stand-ins' one start-up code)

MARKET_SEED = 1  # the seed of `make demo`
LIVE_TICKS = 3  # ticks the streaming stand-in sends for each contract subscribed, as in the demo
LAST_LINE = "# Ctrl-C here stops the stand-ins and removes that folder."


def prepare(stand_ins: StandIns, folder: Path) -> None:
    """What the tour's blocks read besides the services' answers: the flat file the stand-in
    serves, and `folder/capture/*.bin`, the response messages of one historical call of
    option_history_quote (10 rows in 3 messages), in the order they arrived."""
    from hadrim import server

    stand_ins.flatfiles.command("blob", spec={"generate": {
        "sec": "OPTION", "kind": "quote", "contracts": 2, "rows": 3, "seed": 1}})
    capture = folder / "capture"
    capture.mkdir(parents=True, exist_ok=True)
    # The market mode's answer to one request: ten one-second quotes of a call at the open.
    chunks = server.built_messages(
        "GetOptionHistoryQuote", {"market": MARKET_SEED, "chunk_rows": 4},
        {"contract": {"symbol": "SPY", "expiration": "20240419", "strike": "475", "right": "call"},
         "date": "20240102", "interval": "1s", "start_time": "09:30:00", "end_time": "09:30:10"})
    for i, chunk in enumerate(chunks):
        (capture / f"{i:04}.bin").write_bytes(chunk)


def shell_lines(stand_ins: StandIns, folder: Path, seed: int, lifetime: float) -> list[str]:
    """The lines to paste into a POSIX shell: comments, the exports and the `cd`."""
    return [
        "# The stand-ins of the login, historical, streaming and flat-file services run on this",
        f"# machine (market mode, seed {seed}) for {lifetime:g} s at most. Paste (or source) these",
        "# lines into a new shell to run the tour from (SSL_CERT_FILE there trusts the stand-ins",
        "# only):",
        *(f"export {k}={shlex.quote(v)}" for k, v in stand_ins.env.items()),
        f"cd {shlex.quote(str(folder))}",
        f"# then start Python there ({sys.executable}, or a python3 with quotarch",
        "# installed) and paste the tour's blocks in order.",
        LAST_LINE,
    ]


def _stop(signum, frame):
    raise KeyboardInterrupt


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m testing.peers.tour",
        description="Starts the stand-ins for the README's tour and prints the settings to paste.")
    parser.add_argument("--market", type=int, default=MARKET_SEED, metavar="SEED",
                        help=f"seed of the market data (default {MARKET_SEED}, as make demo)")
    parser.add_argument("--lifetime", type=float, default=3600.0, metavar="SECONDS",
                        help="stop after this long at the latest (default 3600)")
    args = parser.parse_args(argv)
    # Ctrl-C stops them also when this was started with SIGINT ignored (a background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGHUP, _stop)
    folder = Path(tempfile.mkdtemp(prefix="quotarch-tour-"))
    try:
        with StandIns(lifetime=args.lifetime, market=args.market, quiet=True,
                      play=LIVE_TICKS) as stand_ins:
            prepare(stand_ins, folder)
            print("\n".join(shell_lines(stand_ins, folder, args.market, args.lifetime)),
                  flush=True)
            try:
                time.sleep(args.lifetime)
            except KeyboardInterrupt:
                pass
    except KeyboardInterrupt:  # during the start: the stand-ins started so far are stopped
        pass
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("stand-ins stopped", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
