"""Starting and driving the local stand-ins of the vendor's services (testing/peers/) from pytest.

A peer runs as a child process of the test, with its control loop on stdin/stdout: it announces
itself with one JSON line ("port", and "ca" when it speaks TLS), then answers JSON commands, one a
line. Closing its stdin stops it, so a peer never outlives the test that started it.
"""

from __future__ import annotations

import json
import os
import queue
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any

REPO = Path(os.environ.get("QUOTARCH_SOURCE_DIR", Path(__file__).resolve().parents[2]))
PEERS = REPO / "testing" / "peers"

# The peers' own modules (e.g. hadrim.schema for the generated protobuf classes) are importable
# from tests too.
if str(PEERS) not in sys.path:
    sys.path.insert(0, str(PEERS))


class PeerError(RuntimeError):
    pass


class PeerProcess:
    """One running peer. `script` is relative to testing/peers (e.g. "hadrim/server.py")."""

    def __init__(
        self,
        script: str,
        *args: str,
        lifetime: float = 300.0,
        start_timeout: float = 60.0,
        env: dict[str, str] | None = None,
    ):
        self.script = script
        cmd = [
            sys.executable,
            str(PEERS / script),
            "--control",
            "stdio",
            "--lifetime",
            str(lifetime),
            *args,
        ]
        self._proc = subprocess.Popen(
            cmd,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            bufsize=1,
            env={**os.environ, **(env or {})},
        )
        self._lines: queue.Queue[str | None] = queue.Queue()
        self._lock = threading.Lock()
        threading.Thread(target=self._pump, name=f"peer-{script}", daemon=True).start()
        try:
            self.info: dict[str, Any] = json.loads(self._next_line(start_timeout, "start"))
        except BaseException:
            self.stop()
            raise
        self.port: int = int(self.info["port"])
        self.ca: Path | None = Path(self.info["ca"]) if self.info.get("ca") else None

    def _pump(self) -> None:
        assert self._proc.stdout is not None
        for line in self._proc.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def _next_line(self, timeout: float, what: str) -> str:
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

    def stop(self, timeout: float = 10.0) -> int:
        """Closes the control input (the peer stops), then terminates and kills if it must."""
        if self._proc.stdin is not None and not self._proc.stdin.closed:
            try:
                self._proc.stdin.close()
            except OSError:
                pass
        for stop in (None, self._proc.terminate, self._proc.kill):
            if stop is not None:
                stop()
            try:
                return self._proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                continue
        return self._proc.wait()

    def __enter__(self) -> "PeerProcess":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()
