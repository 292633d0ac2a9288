"""Fork stress under heavy native logging (not part of the suite: it takes a while).

Native threads emit core log events all the while, below the loggers' level (so every event
reads the sink and nothing else) or, with --deliver, to a handler; the main thread forks FORKS
children one after another, each of which logs once and ends. A child that waits longer than
the bound counts as hung (and is killed). Prints the counts; exits 1 when a child hung.

    .venv/bin/python python/tests/fork_stress.py [FORKS] [--threads N] [--deliver]
"""

import argparse
import logging
import os
import sys
import threading
import time

import quotarch


def fork_children(forks, bound, target):
    """Forks `forks` children one after another; each logs once under `target` and ends. A child
    still running after `bound` seconds is killed. Returns (hung, failed): the children killed so,
    and those that ended with another status than 0."""
    hung = failed = 0
    for _ in range(forks):
        pid = os.fork()
        if pid == 0:
            quotarch._emit_log("INFO", target, "child")
            os._exit(0)
        until = time.monotonic() + bound
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                failed += status != 0
                break
            if time.monotonic() > until:
                hung += 1
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                break
            time.sleep(0.0005)
    return hung, failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("forks", type=int, nargs="?", default=2000)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--deliver", action="store_true", help="the events reach a logging handler")
    ap.add_argument("--bound", type=float, default=20.0, help="seconds a child may take")
    args = ap.parse_args()

    if args.deliver:
        logging.getLogger("quotarch.stress").addHandler(logging.NullHandler())
        logging.getLogger("quotarch.stress").setLevel(logging.INFO)
    level = "INFO" if args.deliver else "TRACE"
    running = threading.Event()
    running.set()

    def emit():
        while running.is_set():
            quotarch._emit_log(level, "quotarch::stress", "tick", thread="native", repeat=200)

    emitters = [threading.Thread(target=emit, daemon=True) for _ in range(args.threads)]
    for t in emitters:
        t.start()
    started = time.monotonic()
    try:
        hung, failed = fork_children(args.forks, args.bound, "quotarch::stress")
    finally:
        running.clear()
        for t in emitters:
            t.join()
    print(f"forks {args.forks} hung {hung} failed {failed} "
          f"in {time.monotonic() - started:.1f} s ({args.threads} logging threads)")
    return 1 if hung or failed else 0


if __name__ == "__main__":
    sys.exit(main())
