"""Starting and driving the local stand-ins of the vendor's services (testing/peers/) from pytest.

A peer runs as a child process of the test, with its control loop on stdin/stdout: it announces
itself with one JSON line ("port", and "ca" when it speaks TLS), then answers JSON commands, one a
line. Closing its stdin stops it, and so does the end of the process that started it, so a peer
lives as long as its holder and never outlives the test run; its lifetime (an hour by default) is
only a guard against one nobody stops. The bounds on how soon a peer starts, answers and stops are
scaled with the machine (waiting.py).
"""

from __future__ import annotations

import contextlib
import json
import os
import queue
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any

from waiting import scaled

REPO = Path(os.environ.get("QUOTARCH_SOURCE_DIR", Path(__file__).resolve().parents[2]))
PEERS = REPO / "testing" / "peers"

# The peers' own modules (e.g. hadrim.schema for the generated protobuf classes) are importable
# from tests too.
if str(PEERS) not in sys.path:
    sys.path.insert(0, str(PEERS))


@contextlib.contextmanager
def environment(env: dict[str, str]):
    """Sets these environment variables inside the block, then puts back what was there."""
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    try:
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


class PeerError(RuntimeError):
    pass


class PeerProcess:
    """One running peer. `script` is relative to testing/peers (e.g. "hadrim/server.py")."""

    def __init__(
        self,
        script: str,
        *args: str,
        lifetime: float = 3600.0,
        start_timeout: float = 60.0,
        env: dict[str, str] | None = None,
        wait: bool = True,
    ):
        """Starts the peer and, unless `wait` is false, waits for its announcement
        (`wait_announced`)."""
        self.script = script
        self.info: dict[str, Any] | None = None
        cmd = [
            sys.executable,
            str(PEERS / script),
            "--control",
            "stdio",
            "--lifetime",
            str(lifetime),
            *args,
        ]
        # A process group of its own: a Ctrl-C at the terminal goes to the program that started
        # it, which then stops it (closing its stdin), instead of cutting its connections first.
        self._proc = subprocess.Popen(
            cmd,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            bufsize=1,
            env={**os.environ, **(env or {})},
            process_group=0,
        )
        self._lines: queue.Queue[str | None] = queue.Queue()
        self._lock = threading.Lock()
        threading.Thread(target=self._pump, name=f"peer-{script}", daemon=True).start()
        if wait:
            self.wait_announced(start_timeout)

    def wait_announced(self, timeout: float = 60.0) -> None:
        """Waits for the announcement; whatever ends the wait early stops the peer."""
        try:
            info = json.loads(self._next_line(timeout, "start"))
        except BaseException:
            self.stop()
            raise
        self.port: int = int(info["port"])
        self.ca: Path | None = Path(info["ca"]) if info.get("ca") else None
        self.info = info

    def _pump(self) -> None:
        assert self._proc.stdout is not None
        for line in self._proc.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def _next_line(self, timeout: float, what: str) -> str:
        timeout = scaled(timeout)
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise PeerError(f"peer {self.script}: no answer to {what} within {timeout} s") from None
        if line is None:
            raise PeerError(f"peer {self.script} exited (code {self._proc.poll()}) during {what}")
        return line

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def command(self, op: str, timeout: float = 30.0, **fields: Any) -> Any:
        """Sends one control command and returns its result; a refused command raises PeerError."""
        with self._lock:
            assert self._proc.stdin is not None
            self._proc.stdin.write(json.dumps({"op": op, **fields}) + "\n")
            self._proc.stdin.flush()
            reply = json.loads(self._next_line(timeout, op))
        if not reply.get("ok"):
            raise PeerError(f"peer {self.script}: {op}: {reply.get('error')}")
        return reply.get("result")

    def alive(self) -> bool:
        return self._proc.poll() is None

    def close_input(self) -> None:
        """Closes the control input: the peer stops (`stop` waits for it)."""
        if self._proc.stdin is not None and not self._proc.stdin.closed:
            try:
                self._proc.stdin.close()
            except OSError:
                pass

    def begin_stop(self) -> None:
        """Tells the peer to stop without waiting for it: closes its control input, which it
        reads once it has announced itself; one still starting is terminated (it then ends at
        once, and removes what it made)."""
        self.close_input()
        if self.info is None and self._proc.poll() is None:
            self._proc.terminate()

    def stop(self, timeout: float = 10.0) -> int:
        """Stops the peer (`begin_stop`) and waits for it, terminating and killing if it must."""
        self.begin_stop()
        for stop in (None, self._proc.terminate, self._proc.kill):
            if stop is not None:
                stop()
            try:
                return self._proc.wait(timeout=scaled(timeout))
            except subprocess.TimeoutExpired:
                continue
        return self._proc.wait()

    def __enter__(self) -> "PeerProcess":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


def stop_all(peers: list[PeerProcess]) -> None:
    """Stops peers at once: every one told first, then each one waited for."""
    for p in peers:
        p.begin_stop()
    for p in reversed(peers):
        p.stop()


# Any well-formed key: the login stand-in accepts this one and refuses every other.
STAND_IN_ACCESS_KEY = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f"


class StandIns:
    """The login, historical (TLS), streaming and flat-file stand-ins together, and `env`: the
    settings that point `Config.production()` at them (the login URL and access key, the hosts
    and ports, the CA files and key pins; verification stays on). Each peer stops with `stop()`,
    when this process ends and, as a guard, after `lifetime` seconds.

    With `market` (a seed), the historical, streaming and flat-file stand-ins serve believable
    prices (testing/peers/common/market.py) instead of their default sequences, and with `play`
    the streaming stand-in sends that many ticks for each contract it assigns; `quiet` keeps
    their INFO lines off stderr; `today` (YYYYMMDD) is the day they take for today instead of
    the machine's (no later day has data). Each runs in a process group of its own, so a Ctrl-C
    at the terminal reaches only the program, which stops them."""

    def __init__(self, lifetime: float = 3600.0, market: int | None = None, quiet: bool = False,
                 play: int = 0, today: str | None = None):
        self.peers: list[PeerProcess] = []
        common = ("--log-level", "WARNING") if quiet else ()
        data = common + (("--market", str(market)) if market is not None else ())
        data += ("--today", today) if today is not None else ()
        live = ("--play-on-subscribe", str(play)) if play else ()
        starts = [("galdor/server.py", "--access-key", STAND_IN_ACCESS_KEY, *common),
                  ("hadrim/server.py", "--tls", *data),
                  ("strevo/server.py", *data, *live),
                  ("flatfiles/server.py", *data)]
        # All four start at once (each takes a second or so to make its keys and announce
        # itself); whatever ends the start early (a peer that fails, a Ctrl-C) stops every one
        # at once, those still starting included.
        started: list[PeerProcess] = []
        try:
            for start in starts:
                started.append(PeerProcess(*start, lifetime=lifetime, wait=False))
            for p in started:
                p.wait_announced()
        except BaseException:
            stop_all(started)
            raise
        self.peers = started
        self.galdor, self.hadrim, self.strevo, self.flatfiles = self.peers
        g, h, s, f = self.peers
        self.env = {
            "VANTREL_GALDOR_ACCESS_KEY": STAND_IN_ACCESS_KEY,
            "VANTREL_GALDOR_URL": f"https://localhost:{g.port}{g.info['path']}",
            "SSL_CERT_FILE": str(g.ca),
            "VANTREL_HADRIM_HOST": "localhost",
            "VANTREL_HADRIM_PORT": str(h.port),
            "VANTREL_HADRIM_CA_FILE": str(h.ca),
            "VANTREL_STREVO_HOST": "localhost",
            "VANTREL_STREVO_PORT": str(s.port),
            "VANTREL_STREVO_PIN": f"localhost={s.info['spki_sha256']}",
            "VANTREL_FLATFILES_ENDPOINTS": f"localhost:{f.port}",
            "VANTREL_FLATFILES_PIN": f"localhost={f.info['spki_sha256']}",
        }

    def stop(self) -> None:
        """Stops them all at once (`stop_all`)."""
        stop_all(self.peers)
        self.peers.clear()

    def __enter__(self) -> "StandIns":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()
