"""Start-up, announcement, control loop and bounded lifetime shared by every peer."""

from __future__ import annotations

import argparse
import atexit
import contextlib
import json
import logging
import os
import shutil
import signal
import sys
import tempfile
import threading
import traceback
from pathlib import Path
from typing import Any, Callable

from .tls import TlsMaterial, make_tls_material

Command = Callable[[dict], Any]

# How long a stop waits for the answers being made to be done before the process ends anyway.
STOP_GRACE_S = 2.0


def base_arguments(description: str) -> argparse.ArgumentParser:
    """The options every peer takes; a peer adds its own to the returned parser."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (loopback only)")
    p.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one")
    p.add_argument(
        "--lifetime",
        type=float,
        default=3600.0,
        help="seconds after which the peer stops by itself: a guard against a peer nobody stops "
        "(under --control stdio it also stops when its control input closes or the process that "
        "started it ends)",
    )
    p.add_argument("--ready-file", type=Path, help="also write the announcement to this file")
    p.add_argument(
        "--control",
        choices=("none", "stdio"),
        default="none",
        help="stdio: read JSON commands from stdin (one a line), answer on stdout; EOF stops",
    )
    p.add_argument("--workdir", type=Path, help="folder for certificates and records (default: temp)")
    p.add_argument(
        "--log-level",
        default="INFO",
        choices=("DEBUG", "INFO", "WARNING", "ERROR"),
        help="the least level of the peer's own log lines on stderr",
    )
    p.add_argument(
        "--cert-names",
        default="localhost,127.0.0.1,::1",
        help="comma-separated DNS names and addresses the server certificate carries",
    )
    return p


class Peer:
    """The running state every peer shares: its options, work folder and stop signal."""

    def __init__(self, name: str, args: argparse.Namespace):
        self._parent = os.getppid()  # the process that started this peer
        self.name = name
        self.args = args
        self._own_workdir = args.workdir is None
        self.workdir: Path | None = None
        # Until `serve` takes over, a SIGTERM ends the peer at once: the program that started it
        # may be going away without waiting for its announcement. The start unwinds, and the
        # work folder goes when the process ends.
        atexit.register(self._remove_own_workdir)
        signal.signal(signal.SIGTERM, _exit_on_signal)
        self.workdir = (
            Path(tempfile.mkdtemp(prefix=f"quotarch-{name}-")) if args.workdir is None else args.workdir
        )
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.stop_event = threading.Event()
        self._busy = 0  # answers being made (`busy`)
        self._idle = threading.Condition()
        self._tls: TlsMaterial | None = None
        self._stdout_lock = threading.Lock()
        logging.basicConfig(
            level=getattr(logging, args.log_level),
            stream=sys.stderr,
            format=f"[peer {name}] %(asctime)s %(levelname)s %(message)s",
        )
        self.log = logging.getLogger(f"peer.{name}")

    def tls(self) -> TlsMaterial:
        """The peer's CA and server certificate, made on first use inside the work folder."""
        if self._tls is None:
            names = tuple(n for n in self.args.cert_names.split(",") if n)
            self._tls = make_tls_material(self.workdir / "tls", hosts=names)
        return self._tls

    def stop(self) -> None:
        self.stop_event.set()

    @contextlib.contextmanager
    def busy(self):
        """Marks the work of one answer (a request served on a thread of the peer's own): a stop
        waits, bounded, for such work to end before the process ends."""
        with self._idle:
            self._busy += 1
        try:
            yield
        finally:
            with self._idle:
                self._busy -= 1
                self._idle.notify_all()

    def wait_idle(self, seconds: float) -> bool:
        """Waits up to `seconds` for no answer to be in the making; true once none is."""
        with self._idle:
            return self._idle.wait_for(lambda: self._busy == 0, timeout=seconds)

    def _remove_own_workdir(self) -> None:
        if self._own_workdir and self.workdir is not None:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def write_line(self, obj: dict) -> None:
        """Writes one line to stdout. When the reader of stdout has gone (the program that
        started the peer ended before or while it announced itself), nobody is left to serve:
        the peer stops quietly, its stdout pointed at the null device so that the flush at exit
        meets no broken pipe either."""
        line = json.dumps(obj, separators=(",", ":")) + "\n"
        with self._stdout_lock:
            try:
                sys.stdout.write(line)
                sys.stdout.flush()
            except BrokenPipeError:
                null = os.open(os.devnull, os.O_WRONLY)
                os.dup2(null, sys.stdout.fileno())
                os.close(null)
                self.stop()

    def _announce(self, info: dict) -> None:
        info = {"peer": self.name, "pid": os.getpid(), "workdir": str(self.workdir), **info}
        if self.args.ready_file is not None:
            tmp = self.args.ready_file.with_name(self.args.ready_file.name + ".tmp")
            tmp.write_text(json.dumps(info))
            os.replace(tmp, self.args.ready_file)
        self.write_line(info)

    def _control_loop(self, commands: dict[str, Command]) -> None:
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            reply: dict[str, Any]
            try:
                cmd = json.loads(line)
                op = cmd.get("op")
                if op == "ping":
                    reply = {"ok": True, "result": "pong"}
                elif op == "stop":
                    reply = {"ok": True, "result": None}
                    self.stop()
                elif op in commands:
                    reply = {"ok": True, "result": commands[op](cmd)}
                else:
                    reply = {"ok": False, "error": f"unknown command: {op!r}"}
            except Exception as e:  # a bad command must not kill the peer
                self.log.warning("command failed: %s\n%s", line, traceback.format_exc())
                reply = {"ok": False, "error": f"{type(e).__name__}: {e}"}
            self.write_line(reply)
            if self.stop_event.is_set():
                return
        self.log.info("control input closed; stopping")
        self.stop()

    def _watch_parent(self) -> None:
        # A child the starter forked inherits the other end of the control input, so that input
        # may stay open after the starter ended; the peer is then stopped by this watch.
        while not self.stop_event.wait(0.5):
            if os.getppid() != self._parent:
                self.log.info("the process that started this peer ended; stopping")
                self.stop()
                return


def _exit_on_signal(signum, _frame):
    raise SystemExit(128 + signum)


def serve(
    peer: Peer,
    info: dict,
    on_stop: Callable[[], None],
    commands: dict[str, Command] | None = None,
) -> int:
    """Announces `info`, runs until stopped (command, EOF on stdin, the end of the process that
    started it, SIGTERM/SIGINT or the end of the lifetime), then calls `on_stop`, waits (at most
    STOP_GRACE_S) for the answers being made (`Peer.busy`) and removes the work folder if the peer
    made it. It then ends the process at once (status 0, or 1 when the stop itself failed)
    instead of returning: the interpreter's teardown would run beside threads that may still be
    serving (a connection's thread inside numpy aborts the process when the interpreter ends
    it), so it is not run."""

    def on_signal(signum, _frame):
        peer.log.info("signal %d; stopping", signum)
        peer.stop()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    peer._announce(info)
    if peer.args.control == "stdio" and not peer.stop_event.is_set():
        threading.Thread(
            target=peer._control_loop, args=(commands or {},), name="control", daemon=True
        ).start()
        threading.Thread(target=peer._watch_parent, name="parent-watch", daemon=True).start()
    if not peer.stop_event.wait(timeout=peer.args.lifetime):
        peer.log.info("lifetime of %.1f s over; stopping", peer.args.lifetime)
    status = 0
    try:
        on_stop()
        if not peer.wait_idle(STOP_GRACE_S):
            peer.log.info("answers still in the making after %.1f s; ending", STOP_GRACE_S)
    except BaseException:  # noqa: BLE001 - reported, and the process still ends below
        traceback.print_exc()
        status = 1
    finally:
        peer._remove_own_workdir()
    _end_process(status)
    return status


def _end_process(status: int) -> None:
    """Ends the process with `status` once what it wrote is out, without the interpreter's
    teardown (atexit handlers, the joins of its threads)."""
    logging.shutdown()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(status)
