"""A delay line: a network namespace for the server side, joined to this one by two TUN devices and
a forwarder process that holds every IP packet, each way, for half the round trip before it
passes it on. Handshakes, data, ACKs and FINs all wait alike, as on a real path; nothing is
relayed above IP, so what a peer's system acknowledges or resets is what the other side sees.

    testing/peers/delayline/delayline.py --rtt-ms 150 [-- CMD ARGS...]

Run as root (ip netns, /dev/net/tun). With a command, it runs the command here with
QUOTARCH_DELAYLINE_NS (the server side's namespace) and QUOTARCH_DELAYLINE_SERVER (that side's
address) set, and removes the line when the command ends; without one, it holds the line until
stdin closes. From Python, `DelayLine(rtt_ms)` is a context manager, and `start_peer` runs a
stand-in on the server side, where "localhost" is the line's server address.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import fcntl
import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PEERS = Path(__file__).resolve().parents[1]

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def _tun(name: str) -> int:
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    os.set_blocking(fd, False)
    return fd


def _flow(packet: bytes) -> tuple | None:
    """An IPv4 packet's connection, the same both ways: protocol and the two (address, port)
    ends, sorted."""
    if len(packet) < 20 or packet[0] >> 4 != 4:
        return None
    start = (packet[0] & 0x0F) * 4
    ports = packet[start : start + 4] if len(packet) >= start + 4 else b"\0\0\0\0"
    ends = sorted(((packet[12:16], ports[0:2]), (packet[16:20], ports[2:4])))
    return (packet[9], *ends)


def forward(near: str, far: str, delay_s: float) -> None:
    """The forwarder: makes the two devices, says "ready" on stdout, then passes every packet
    from one to the other `delay_s` later, in order, until stdin closes. A line "freeze" on
    stdin makes every connection seen so far silent (its packets, those held included, are
    dropped both ways from then on; later connections pass) and is answered with the number of
    them."""
    fds = {_tun(near): None, _tun(far): None}
    a, b = list(fds)
    other = {a: b, b: a}
    held: dict[int, collections.deque] = {a: collections.deque(), b: collections.deque()}
    seen: set = set()
    silent: set = set()
    print("ready", flush=True)
    control = sys.stdin.fileno()
    commands = b""
    while True:
        due = [q[0][0] for q in held.values() if q]
        timeout = max(0.0, min(due) - time.monotonic()) if due else None
        ready, _, _ = select.select([a, b, control], [], [], timeout)
        now = time.monotonic()
        if control in ready:
            got = os.read(control, 4096)
            if not got:
                return
            commands += got
            while b"\n" in commands:
                line, commands = commands.split(b"\n", 1)
                if line.strip() == b"freeze":
                    fresh = len(seen - silent)
                    silent |= seen
                    print(fresh, flush=True)
        for fd in (a, b):
            if fd not in ready:
                continue
            for _ in range(256):
                try:
                    packet = os.read(fd, 65536)
                except BlockingIOError:
                    break
                held[fd].append((now + delay_s, packet))
        now = time.monotonic()
        for fd, q in held.items():
            while q and q[0][0] <= now:
                _, packet = q.popleft()
                flow = _flow(packet)
                if flow is not None:
                    if flow in silent:
                        continue
                    seen.add(flow)
                try:
                    os.write(other[fd], packet)
                except OSError:
                    pass  # a full device queue drops the packet, as a full link would


def _ip(*args: str) -> None:
    subprocess.run(["ip", *args], check=True, stdout=subprocess.DEVNULL)


class DelayLine:
    """The line, made on entry and removed on exit whatever happens."""

    def __init__(self, rtt_ms: float, subnet: int = 215):
        self.rtt_ms = rtt_ms
        tag = f"{os.getpid() % 100000}"
        self.ns = f"quotarch-dl-{tag}"
        self.near_if, self.far_if = f"qdl{tag}a", f"qdl{tag}b"
        self.client_addr, self.server_addr = f"10.{subnet}.0.1", f"10.{subnet}.0.2"
        self._forwarder: subprocess.Popen | None = None
        self._work = tempfile.TemporaryDirectory(prefix="quotarch-delayline-")
        self.hosts = Path(self._work.name) / "hosts"
        self.hosts.write_text(f"{self.server_addr} localhost\n")

    def __enter__(self) -> "DelayLine":
        try:
            self._forwarder = subprocess.Popen(
                [sys.executable, __file__, "--forward", self.near_if, self.far_if, "--rtt-ms", str(self.rtt_ms)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            if self._forwarder.stdout.readline().strip() != "ready":
                raise RuntimeError("the delay line's forwarder did not start")
            _ip("netns", "add", self.ns)
            _ip("link", "set", self.far_if, "netns", self.ns)
            _ip("addr", "add", self.client_addr, "peer", self.server_addr, "dev", self.near_if)
            _ip("link", "set", self.near_if, "up")
            _ip("-n", self.ns, "link", "set", "lo", "up")
            _ip("-n", self.ns, "addr", "add", self.server_addr, "peer", self.client_addr, "dev", self.far_if)
            _ip("-n", self.ns, "link", "set", self.far_if, "up")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *_exc) -> None:
        if self._forwarder is not None:
            _end(self._forwarder)
            self._forwarder = None
        # The devices go with the forwarder's descriptors; the namespace is removed here.
        subprocess.run(["ip", "netns", "del", self.ns], stderr=subprocess.DEVNULL)
        self._work.cleanup()

    def freeze(self) -> int:
        """Makes the connections carried so far silent, both ways, as a path that stops carrying
        packets without a word; new connections pass. Answers how many were made silent."""
        self._forwarder.stdin.write("freeze\n")
        self._forwarder.stdin.flush()
        return int(self._forwarder.stdout.readline())

    def on_server_side(self, argv: list[str]) -> list[str]:
        """`argv` run in the server side's namespace, where "localhost" is its address."""
        return ["ip", "netns", "exec", self.ns, "unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /etc/hosts && exec "$@"', str(self.hosts), *argv]

    def start_peer(self, script: str, *args: str, lifetime: float = 1800.0) -> "Peer":
        """A stand-in (`script` relative to testing/peers) on the server side, under stdio control."""
        return Peer(self.on_server_side(
            [sys.executable, str(PEERS / script), "--control", "stdio", "--lifetime", str(lifetime), *args]))


class Peer:
    """A stand-in's announcement and control lines."""

    def __init__(self, argv: list[str], start_timeout: float = 60.0):
        self._proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.info = json.loads(self._line(start_timeout, "start"))
        self.port = int(self.info["port"])

    def _line(self, timeout: float, what: str) -> str:
        ready, _, _ = select.select([self._proc.stdout], [], [], timeout)
        line = self._proc.stdout.readline() if ready else ""
        if not line:
            self.stop()
            raise RuntimeError(f"the stand-in gave no answer to {what}")
        return line

    def command(self, op: str, timeout: float = 30.0, **fields):
        self._proc.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        self._proc.stdin.flush()
        reply = json.loads(self._line(timeout, op))
        if not reply.get("ok"):
            raise RuntimeError(f"{op}: {reply.get('error')}")
        return reply.get("result")

    def stop(self) -> None:
        _end(self._proc)


def _end(proc: subprocess.Popen) -> None:
    """Ends a child that stops when its input closes; one that does not within 10 s is killed."""
    with contextlib.suppress(OSError):
        proc.stdin.close()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rtt-ms", type=float, required=True, help="the round trip the line adds")
    p.add_argument("--forward", nargs=2, metavar=("NEAR", "FAR"), help=argparse.SUPPRESS)
    p.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args()
    if args.forward:
        forward(*args.forward, args.rtt_ms / 2000.0)
        return 0
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    with DelayLine(args.rtt_ms) as line:
        if not command:
            print(json.dumps({"ns": line.ns, "server": line.server_addr}), flush=True)
            sys.stdin.read()
            return 0
        env = {**os.environ, "QUOTARCH_DELAYLINE_NS": line.ns, "QUOTARCH_DELAYLINE_SERVER": line.server_addr}
        return subprocess.run(command, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
