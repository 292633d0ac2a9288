"""A historical service that went away: the error a call ends with says that the reconnect was
refused, not only that the old connection was closed; and a client let go of after such a call
(dropped, or left to the interpreter's exit) ends the reconnect under way instead of waiting
for it to spend its budget."""

import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quotarch
from client_stand_ins import ACCESS_KEY, CREDS

# The attempts of one reconnect; a reconnect that runs to its end makes all of them.
RECONNECT_ATTEMPTS = 8


def stand_ins(start_peer, monkeypatch):
    """The login and historical stand-ins, and the environment that points a client at them."""
    galdor = start_peer("galdor/server.py", "--access-key", ACCESS_KEY)
    hadrim = start_peer("hadrim/server.py", "--tls")
    for k, v in {"SSL_CERT_FILE": str(galdor.ca), "VANTREL_GALDOR_ACCESS_KEY": ACCESS_KEY,
                 "VANTREL_HADRIM_CA_FILE": str(hadrim.ca)}.items():
        monkeypatch.setenv(k, v)
    return galdor, hadrim


def config_for(galdor_port, hadrim_port, channels, attempts, retry_delay_ms):
    c = quotarch.Config.production()
    c.galdor_url = f"https://localhost:{galdor_port}/identity/terminal/auth_user"
    c.hadrim_host, c.hadrim_port = "localhost", hadrim_port
    c.concurrent_requests = channels
    c.retry_max_attempts = attempts
    c.retry_initial_delay_ms = c.retry_max_delay_ms = retry_delay_ms
    c.retry_jitter = False
    return c


def test_a_refused_reconnect_is_named_in_the_error(start_peer, monkeypatch):
    galdor, hadrim = stand_ins(start_peer, monkeypatch)
    # Two channels and two attempts, a second apart: the second attempt runs on the other
    # channel, after the first channel's reconnect was refused.
    client = quotarch.HadrimClient(CREDS, config_for(galdor.port, hadrim.port, 2, 2, 1000))
    assert len(client.stock_history_eod("AAPL", "20240101", "20240301")) > 0

    port = hadrim.port
    hadrim.stop()
    # The port stays ours, bound and not listening: freed, it could be taken by another process,
    # or be picked as a connect's own source port.
    with socket.socket() as held:
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        held.bind(("127.0.0.1", port))
        with pytest.raises(quotarch.NetworkError) as failed:
            client.stock_history_eod("AAPL", "20240101", "20240301")
    assert str(failed.value) == (
        "transport error (connection_closed): h2 connection closed: connection closed by peer; "
        f"reconnecting failed: tcp connect to localhost:{port}: Connection refused")


class ClosingListener:
    """Takes over the port of a service that stopped: accepts every connection and closes it at
    once, so each reconnect attempt fails in its handshake, and counts them."""

    def __init__(self, port):
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", port))
        self._sock.listen(64)
        self._sock.settimeout(0.05)
        self._lock = threading.Lock()
        self._accepted = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except (socket.timeout, BlockingIOError):
                continue
            except OSError:
                return
            conn.close()
            with self._lock:
                self._accepted += 1

    @property
    def accepted(self):
        with self._lock:
            return self._accepted

    def close(self):
        self._stop.set()
        self._thread.join()
        self._sock.close()


# One channel and one attempt: the call fails on the lost connection and leaves its channel's
# reconnect running. What follows the call (the drop, or the end of the script) is given.
SCRIPT = textwrap.dedent("""
    import sys, time
    import quotarch
    from test_hadrim_refused import config_for
    from client_stand_ins import CREDS

    config = config_for(int(sys.argv[1]), int(sys.argv[2]), 1, 1, 1)
    client = quotarch.QuotarchClient(CREDS, config)
    assert len(client.stock_history_eod("AAPL", "20240101", "20240301")) > 0
    print("connected", flush=True)
    sys.stdin.readline()  # the service stops meanwhile
    try:
        client.stock_history_eod("AAPL", "20240101", "20240301")
    except quotarch.NetworkError:
        pass
    else:
        raise SystemExit("the call on the lost connection succeeded")
    started = time.monotonic()
    if sys.argv[3] == "del":
        del client
        print(f"dropped {time.monotonic() - started:.3f}", flush=True)
    print(f"ended {time.monotonic():.6f}", flush=True)
""")


@pytest.mark.parametrize("letting_go", ["del", "exit"])
def test_letting_go_after_a_failed_call_ends_the_reconnect(start_peer, monkeypatch, letting_go):
    """With the reconnect held by the dropped client, `del client` and the interpreter's exit
    waited until all its attempts were made (about 6 s of delays); now they end it in its first
    delays. The times are printed (pytest -s shows them); the check is the attempts made."""
    galdor, hadrim = stand_ins(start_peer, monkeypatch)
    here = os.path.dirname(os.path.abspath(__file__))
    script = subprocess.Popen(
        [sys.executable, "-c", SCRIPT, str(galdor.port), str(hadrim.port), letting_go],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=here,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(
            [here, *filter(None, [os.environ.get("PYTHONPATH")])])})
    try:
        assert script.stdout.readline().strip() == "connected"
        port = hadrim.port
        hadrim.stop()
        listener = ClosingListener(port)
        try:
            script.stdin.write("\n")
            script.stdin.flush()
            out, _ = script.communicate(timeout=120)
            exited = time.monotonic()
            attempts = listener.accepted
        finally:
            listener.close()
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
    assert script.returncode == 0, out
    ended = float(out.split("ended ")[1])
    print(f"\n{letting_go}: {out.strip()}; exit {exited - ended:.2f} s after the last line; "
          f"{attempts} reconnect attempt(s)")
    assert attempts < RECONNECT_ATTEMPTS, out
