"""Forks while a process makes its first client (test_fork.py runs it with 500 trials).

This interpreter imports quotarch and makes no client itself. Then, TRIALS times, it forks a
worker; the worker makes its first client on a thread (the first login: the HTTPS and TLS
libraries' first use, the first metrics) while its main thread forks a child at a random moment
of that. The child makes a client of its own and ends. When HADRIM_PORT refuses connections,
each client ends once its login is through ("channel 0: ..."): the login is what is under test,
and the stand-in serves two a trial; when it is a historical stand-in, each client connects.
With --live the first use is a live stream's start and stop instead (a StrevoClient; the
streaming stand-in is named by the environment). A child still running after the bound is
killed and counted as hung (its trial, and its threads' stacks where gdb is at hand, go to
stderr); one whose client failed otherwise counts as failed. Prints the counts; exits 1 when a
child hung or failed.

    python python/tests/fork_first_use.py TRIALS GALDOR_PORT HADRIM_PORT [--parallel N]
        [--bound SECONDS] [--spread MS] [--plain] [--live]

The access key and the stand-ins' CA files come from the environment (see client_stand_ins);
with --plain the login stand-in is started with --plain too.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

from client_stand_ins import CREDS, config_for
from quotarch import Config, QuotarchClient, StrevoClient

OK, FAILED, HUNG = 0, 2, 3


def first_client(config):
    """OK when the client connected, or got past its login to a refused historical port."""
    try:
        QuotarchClient(CREDS, config)
    except Exception as e:  # noqa: BLE001
        return OK if "channel 0: " in str(e) else FAILED
    return OK


def first_live_start(_config):
    """OK when a live stream started (its TLS handshake and login) and stopped."""
    try:
        client = StrevoClient(CREDS, Config.production())
        client.start_streaming_iter()
        client.stop_streaming()
    except Exception:  # noqa: BLE001
        return FAILED
    return OK


def report_hung(trial, who, pid):
    """To stderr: which trial hung, and the hung process's threads' stacks where gdb is at hand."""
    print(f"trial {trial}: the {who} (pid {pid}) hung", file=sys.stderr, flush=True)
    if shutil.which("gdb") is None:
        return
    try:
        out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                             capture_output=True, text=True, timeout=120).stdout
    except (OSError, subprocess.TimeoutExpired) as e:
        out = f"(no stacks: {e})"
    print(out, file=sys.stderr, flush=True)


def wait_bounded(pid, bound, trial):
    """OK, FAILED or HUNG for the child `pid`, killed once `bound` seconds have passed."""
    until = time.monotonic() + bound
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            return OK if code == 0 else (HUNG if code == HUNG else FAILED)
        if time.monotonic() > until:
            report_hung(trial, "child", pid)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return HUNG
        time.sleep(0.002)


def worker(use, config, spread_s, bound, trial):
    """In a fresh worker: its first client on a thread, a fork at a random moment of it."""
    first = threading.Thread(target=use, args=(config,))
    first.start()
    time.sleep(random.uniform(0, spread_s))
    pid = os.fork()
    if pid == 0:
        os._exit(use(config))
    outcome = wait_bounded(pid, bound, trial)
    first.join()
    return outcome


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("trials", type=int)
    ap.add_argument("galdor_port", type=int)
    ap.add_argument("hadrim_port", type=int)
    ap.add_argument("--parallel", type=int, default=4)
    ap.add_argument("--bound", type=float, default=20.0, help="seconds a child may take")
    ap.add_argument("--spread", type=float, default=30.0, help="ms over which the fork falls")
    ap.add_argument("--plain", action="store_true", help="the login stand-in speaks plain HTTP")
    ap.add_argument("--live", action="store_true", help="a live stream's start, not a client")
    args = ap.parse_args()
    use = first_live_start if args.live else first_client
    config = config_for((SimpleNamespace(port=args.galdor_port), SimpleNamespace(port=args.hadrim_port)))
    if args.plain:  # a login stand-in on loopback without TLS: cheaper to serve
        config.galdor_url = config.galdor_url.replace("https://", "http://", 1)

    counts = {OK: 0, FAILED: 0, HUNG: 0}
    running = {}  # worker pid -> (its trial, when it started)
    started = time.monotonic()
    launched = 0
    while launched < args.trials or running:
        while launched < args.trials and len(running) < args.parallel:
            pid = os.fork()
            if pid == 0:
                os._exit(worker(use, config, args.spread / 1000, args.bound, launched))
            running[pid] = (launched, time.monotonic())
            launched += 1
        done, status = os.waitpid(-1, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            counts[code if code in counts else FAILED] += 1
            running.pop(done, None)
            continue
        for pid, (trial, since) in list(running.items()):
            if time.monotonic() - since > 2 * args.bound:  # the worker's own client hung
                report_hung(trial, "worker", pid)
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                running.pop(pid)
                counts[HUNG] += 1
        time.sleep(0.002)
    print(f"trials {args.trials} hung {counts[HUNG]} failed {counts[FAILED]} "
          f"in {time.monotonic() - started:.1f} s")
    return 1 if counts[HUNG] or counts[FAILED] else 0


if __name__ == "__main__":
    sys.exit(main())
