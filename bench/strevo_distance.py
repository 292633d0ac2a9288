"""A live stream's start, stop and reconnect() at a distance: the streaming stand-in behind a delay
line that holds every packet, ACKs too, for half the round trip each way (two network namespaces
joined by TUN devices, testing/peers/delayline/delayline.py). For each round trip, the median of
the runs of each, beside its target:

  - a stop, against the stand-in as it is (it closes once the close notification came) and
    against one that keeps the connection open and reads nothing more: within 200 ms + 1 RTT;
  - reconnect(), its new connection's connect, handshake and login included, beside a fresh
    start of the stream in the same run: within the start's time + 100 ms;
  - 20 reconnect()s back to back, each on an old path that went silent just before it (the line
    drops its packets both ways, so the old connection's close in good order hears nothing):
    each within the start's time + 100 ms.

    bench/strevo_distance.py [RTT_MS ...]        (default: 150; needs root, ip and /dev/net/tun)

Where the line cannot be made (not root, no TUN device, no namespaces), it says so and exits 0. The exit status
is 1 when a run did not complete.
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "testing" / "peers" / "delayline"))

import quotarch  # noqa: E402
from delayline import DelayLine  # noqa: E402

RUNS = 7
SILENT_RECONNECTS = 20
FAILED: list[str] = []


def failed(what: str) -> None:
    print(f"  FAILED: {what}")
    FAILED.append(what)


def ms(seconds: float) -> float:
    return seconds * 1000.0


def timed(call) -> float:
    start = time.perf_counter()
    call()
    return ms(time.perf_counter() - start)


def verdict(took: float, target: float) -> str:
    return f"{took:7.1f} ms (target {target:.0f} ms: {'met' if took <= target else 'OVER'})"


def measure(line: DelayLine) -> None:
    rtt = line.rtt_ms
    peer = line.start_peer("strevo/server.py")
    try:
        # No PINGs of the stand-in's own: each would be one more round of packets on the line.
        peer.command("configure", login={"mode": "metadata", "permissions": ""}, ping=None)
        os.environ.update({
            "VANTREL_STREVO_PIN": f"{line.server_addr}={peer.info['spki_sha256']}",
            "VANTREL_STREVO_HOST": line.server_addr,
            "VANTREL_STREVO_PORT": str(peer.port),
        })
        client = quotarch.StrevoClient(quotarch.Credentials("bench@example.com", "pw"), quotarch.Config.production())
        print(f"round trip {rtt:.0f} ms:")
        fresh = []
        for server, fault in (("the stand-in", None), ("a server that keeps the connection", {"kind": "keep_open"})):
            starts, stops = [], []
            if fault:
                peer.command("configure", faults=[fault] * RUNS)
            for _ in range(RUNS):
                starts.append(timed(lambda: client.start_streaming(lambda e: None)))
                if not client.is_streaming():
                    failed("the stream did not start")
                    return
                stops.append(timed(client.stop_streaming))
            fresh = fresh or starts
            print(f"  start:     {statistics.median(starts):7.1f} ms")
            print(f"  stop, {server}: {verdict(statistics.median(stops), 200 + rtt)}")
        start = statistics.median(fresh)
        client.start_streaming(lambda e: None)
        reconnects = []
        for _ in range(RUNS):
            reconnects.append(timed(client.reconnect))
            if not client.is_streaming():
                failed("the stream ended in a reconnect")
                return
        print(f"  reconnect(): {verdict(statistics.median(reconnects), start + 100)} "
              f"= the start's {start:.1f} ms {statistics.median(reconnects) - start:+.1f} ms")
        silent = []
        for _ in range(SILENT_RECONNECTS):
            line.freeze()
            silent.append(timed(client.reconnect))
            if not client.is_streaming():
                failed("the stream ended in a reconnect on a silent path")
                return
        client.stop_streaming()
        over = sum(1 for t in silent if t > start + 100)
        print(f"  reconnect() on a silent old path, {len(silent)} back to back: median "
              f"{statistics.median(silent):.1f} ms, slowest {verdict(max(silent), start + 100)}, "
              f"{over} over")
    except Exception as e:  # noqa: BLE001 - a run that did not complete is said, not raised
        failed(f"round trip {rtt:.0f} ms: {e}")
    finally:
        peer.stop()


def main() -> int:
    rtts = [float(a) for a in sys.argv[1:]] or [150.0]
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("skipped: the delay line needs root and /dev/net/tun")
        return 0
    for rtt in rtts:
        try:
            line = DelayLine(rtt).__enter__()
        except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
            print(f"skipped: no delay line can be made here ({e})")
            return 0
        try:
            measure(line)
        finally:
            line.__exit__(None, None, None)
    return 1 if FAILED else 0


if __name__ == "__main__":
    sys.exit(main())
