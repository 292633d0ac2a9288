"""The live stream against the failures a real network makes, from Python and for both clients: a
relay in front of the streaming stand-in that stops forwarding or hands the server's bytes over
one at a time, a server that allows one session per account, and a resolver that takes its time
(a shim preloaded into a child process)."""

import json
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import quotarch
from quotarch import Config, Contract, QuotarchClient
from client_stand_ins import ACCESS_KEY, CREDS
from waiting import Sink, scaled, wait_for



@pytest.fixture(scope="module")
def peers():
    from peers import PeerProcess, environment

    galdor = PeerProcess("galdor/server.py", "--access-key", ACCESS_KEY)
    hadrim = PeerProcess("hadrim/server.py", "--tls")
    strevo = PeerProcess("strevo/server.py")
    relay = PeerProcess("relay/server.py", "--upstream", str(strevo.port))
    env = dict(SSL_CERT_FILE=str(galdor.ca), VANTREL_GALDOR_ACCESS_KEY=ACCESS_KEY,
               VANTREL_HADRIM_CA_FILE=str(hadrim.ca),
               VANTREL_STREVO_PIN="localhost=" + strevo.info["spki_sha256"],
               VANTREL_STREVO_HOST="localhost", VANTREL_STREVO_PORT=str(relay.port))
    with environment(env):
        yield galdor, hadrim, strevo, relay
    for p in (relay, strevo, hadrim, galdor):
        p.stop()


@pytest.fixture
def strevo(peers):
    s = peers[2]
    s.command("configure", accounts=None, login={"mode": "metadata", "permissions": "pro"}, result=0,
              storm=None, one_login_per_account=False, socket_buffers=0, faults=[])
    return s


@pytest.fixture
def relay(peers):
    r = peers[3]
    r.command("trickle", count=0, interval=0)
    r.command("close")  # a connection an earlier test froze holds no session of the account
    return r


def make_config(galdor, hadrim):
    c = Config.production()
    c.galdor_url = f"https://localhost:{galdor.port}/identity/terminal/auth_user"
    c.hadrim_host = "localhost"
    c.hadrim_port = hadrim.port
    c.reconnect_wait_ms = 50
    return c


@pytest.fixture(params=["unified", "standalone"])
def kind(request):
    return request.param


@pytest.fixture
def make_client(peers, strevo, relay, kind):
    made = []

    def make(**settings):
        config = make_config(peers[0], peers[1])
        for k, v in settings.items():
            setattr(config, k, v)
        c = QuotarchClient(CREDS, config) if kind == "unified" else quotarch.StrevoClient(CREDS, config)
        made.append(c)
        return c

    yield make
    for c in made:
        c.stop_streaming()


def frozen_after_one_subscription(make_client, strevo, relay, one_login, fin=True):
    """A stream with one open-interest subscription assigned, whose path then stops forwarding
    (passing the client's close on to the server with `fin`): (client, sink)."""
    strevo.command("configure", one_login_per_account=one_login)
    c = make_client()
    sink = Sink()
    c.start_streaming(sink)
    c.subscribe(Contract.stock("AAPL").open_interest())
    assert wait_for(lambda: sink.of(quotarch.ContractAssigned))
    assert relay.command("freeze", fin=fin) == 1
    return c, sink


def test_a_stalled_path_reconnects_with_one_session_per_account(make_client, strevo, relay):
    """The path stops forwarding: after the read timeout (10 s) the client resets the silent
    connection, which the path passes on, before it logs in again, so a server that allows one
    session per account frees the session (a login within its grace for that is refused and
    repeated): the stream comes back."""
    c, sink = frozen_after_one_subscription(make_client, strevo, relay, True)
    assert wait_for(lambda: len(sink.of(quotarch.ContractAssigned)) == 2, timeout=40)
    cid = sink.of(quotarch.ContractAssigned)[1].id
    strevo.command("sequence", code=23, contract_id=cid, count=3, seed=1)
    assert wait_for(lambda: len(sink.of(quotarch.OpenInterest)) == 3)
    assert c.is_streaming()
    assert [d.reason_name for d in sink.of(quotarch.Disconnected)] == ["TimedOut"]
    again = [(r.attempt, r.reason_name) for r in sink.of(quotarch.Reconnecting)]
    refused = strevo.command("refused_logins")
    assert again == [(1, "TimedOut")] + [(i, "AccountAlreadyConnected") for i in range(1, refused + 1)]
    assert len(sink.of(quotarch.Reconnected)) == 1


def test_a_trickled_handshake_ends_at_the_login_bound(make_client, strevo, relay):
    """The server's bytes handed over one every 200 ms keep every read within its 10 s but the
    TLS handshake going for minutes: the login's bound ends it, on a start (TimeoutError) and
    on a reconnect, whose policy then tries again."""
    c = make_client(strevo_login_timeout_ms=2000)
    relay.command("trickle", count=1, interval=0.2)
    guard = threading.Timer(30, c.stop_streaming)  # a start held for minutes fails in time
    guard.start()
    try:
        start = time.monotonic()
        with pytest.raises(quotarch.TimeoutError, match="login did not complete within 2000 ms"):
            c.start_streaming_iter()
        assert time.monotonic() - start < 10
    finally:
        guard.cancel()

    sink = Sink()
    c.start_streaming(sink)
    relay.command("trickle", count=1, interval=0.2)
    strevo.command("fault", now=True)
    assert wait_for(lambda: sink.of(quotarch.Reconnected), timeout=30)
    assert [r.attempt for r in sink.of(quotarch.Reconnecting)] == [1, 2]
    assert c.is_streaming()


def test_a_failed_start_names_every_host_it_tried(make_client, monkeypatch):
    """The override points the first host at a local server that is down: the start goes on to
    the preset's other hosts, and its error names each one tried, the user's first, with why."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setenv("VANTREL_STREVO_HOST", "127.0.0.1")
    monkeypatch.setenv("VANTREL_STREVO_PORT", str(port))
    c = make_client()
    with pytest.raises(quotarch.NetworkError) as e:
        c.start_streaming(lambda event: None)
    text = str(e.value)
    assert "no streaming server could be reached; tried 4: " in text, text
    assert f"tried 4: 127.0.0.1:{port} (IO error: Connection refused" in text, text
    assert "; strevo2.vantrel.invalid:20001 (" in text, text
    assert not c.is_streaming()


@pytest.mark.heavy
def test_a_nat_drop_streams_again_once_the_server_frees_the_stale_session(make_client, strevo, relay):
    """The path goes silent and the client's close never reaches the server, which frees the
    silent session 30 s later: the re-logins refused until then are announced, and the stream
    comes back well within 90 s."""
    c, sink = frozen_after_one_subscription(make_client, strevo, relay, {"stale_after": 30}, fin=False)
    dropped = time.monotonic()
    assert wait_for(lambda: len(sink.of(quotarch.ContractAssigned)) == 2, timeout=90)
    assert time.monotonic() - dropped < 90
    cid = sink.of(quotarch.ContractAssigned)[1].id
    strevo.command("sequence", code=23, contract_id=cid, count=3, seed=1)
    assert wait_for(lambda: len(sink.of(quotarch.OpenInterest)) == 3)
    assert c.is_streaming()
    refused = [r for r in sink.of(quotarch.Reconnecting) if r.reason_name == "AccountAlreadyConnected"]
    assert [r.attempt for r in refused] == list(range(1, len(refused) + 1)) and refused
    assert "AccountAlreadyConnected" not in [d.reason_name for d in sink.of(quotarch.Disconnected)]


def test_a_session_the_server_never_frees_ends_the_stream_after_the_window(make_client, strevo, relay,
                                                                            monkeypatch):
    """The same drop with a server that keeps the session: after the window of re-logins (4 s
    here) the refusal is final and the last event says why."""
    monkeypatch.setenv("QUOTARCH_STREVO_STALE_SESSION_WINDOW_MS", "4000")
    c, sink = frozen_after_one_subscription(make_client, strevo, relay, True, fin=False)
    assert wait_for(lambda: [d.reason_name for d in sink.of(quotarch.Disconnected)][-1:] ==
                    ["AccountAlreadyConnected"], timeout=40)
    assert len(sink.of(quotarch.Reconnecting)) >= 3
    assert len(sink.of(quotarch.ContractAssigned)) == 1, "no stream came back"


@pytest.mark.heavy
def test_a_burst_of_subscriptions_to_a_server_that_answers_inline(make_client, strevo):
    """200,000 subscriptions in one burst, straight to a server that answers each before it reads
    the next, with 256 KB socket buffers, so that the client's writes wait on a full socket while
    it reads: every answer (an assignment and a response per subscription) is delivered or counted
    as dropped, on the one connection, and ticks flow."""
    from peers import environment

    strevo.command("configure", socket_buffers=256 * 1024)
    with environment({"VANTREL_STREVO_PORT": str(strevo.port)}):
        c = make_client()
    seen = {"assigned": 0, "answered": 0, "last": None}
    lost = []
    ticks = []

    def on_event(e):
        if isinstance(e, quotarch.ContractAssigned):
            seen["assigned"] += 1
            seen["last"] = e.id
        elif isinstance(e, quotarch.ReqResponse):
            seen["answered"] += 1
        elif isinstance(e, quotarch.Quote):
            ticks.append(e)
        elif isinstance(e, quotarch.Disconnected):
            lost.append(e.reason_name)

    c.start_streaming(on_event)
    count = 200_000
    c.subscribe_many([Contract.stock(f"S{i}").quote() for i in range(count)])
    dropped_by_then = c.dropped_event_count()

    def accounted():
        assert not lost, (f"the connection was lost ({lost[0]}) after {seen['assigned']} assignments, "
                          f"{seen['answered']} responses and {c.dropped_event_count()} dropped events")
        return seen["assigned"] + seen["answered"] + c.dropped_event_count() >= 2 * count

    assert wait_for(accounted, timeout=120), (
        f"{seen['assigned']} assignments, {seen['answered']} responses and {c.dropped_event_count()} "
        f"dropped events of {2 * count} ({dropped_by_then} dropped when subscribe_many returned)")
    strevo.command("sequence", code=21, contract_id=seen["last"], count=5, seed=1)
    assert wait_for(lambda: len(ticks) == 5)
    assert c.is_streaming()


def test_a_server_that_keeps_the_connection_costs_a_stop_or_a_reconnect_no_grace(make_client, strevo):
    """A server that neither closes nor reads a connection once its close notification came (its
    system acknowledges all of it at once): no stop and no reconnect() waits for the close's
    grace of 1 s. One that did would take it every time, so the median of the runs is held well
    under it; what they cost is measured in bench/."""
    from peers import environment

    runs = 10
    strevo.command("configure", faults=[{"kind": "keep_open"}] * (2 * runs + 1))
    with environment({"VANTREL_STREVO_PORT": str(strevo.port)}):
        c = make_client()
    stops, reconnects = [], []
    for _ in range(runs):
        c.start_streaming(lambda e: None)
        start = time.monotonic()
        c.stop_streaming()
        stops.append(time.monotonic() - start)
    c.start_streaming(lambda e: None)
    for _ in range(runs):
        start = time.monotonic()
        c.reconnect()
        reconnects.append(time.monotonic() - start)
    assert c.is_streaming()
    for took in (stops, reconnects):
        assert statistics.median(took) < scaled(0.5), [round(t, 3) for t in took]


SHIM = Path(quotarch.__file__).resolve().parents[1] / "core" / "libquotarch_slow_resolver.so"

CHILD = r"""
import json, os, signal, sys, threading, time
import quotarch

signal.signal(signal.SIGINT, signal.default_int_handler)
kind, galdor_port, hadrim_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
config = quotarch.Config.production()
config.galdor_url = f"https://localhost:{galdor_port}/identity/terminal/auth_user"
config.hadrim_host = "localhost"
config.hadrim_port = hadrim_port
creds = quotarch.Credentials("user@example.com", "secret")
c = quotarch.QuotarchClient(creds, config) if kind == "unified" else quotarch.StrevoClient(creds, config)
threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    c.start_streaming(lambda e: None)
    outcome = "started"
except KeyboardInterrupt:
    outcome = "interrupted"
print(json.dumps({"outcome": outcome, "after": time.monotonic() - start, "streaming": c.is_streaming()}))
"""


def test_ctrl_c_ends_a_start_stuck_in_the_resolver(peers, strevo, kind):
    """A resolver that takes 25 s (as one does while the network is down) holds no Ctrl-C."""
    assert SHIM.exists(), f"the test build makes {SHIM.name}"
    galdor, hadrim = peers[0], peers[1]
    env = {**os.environ, "LD_PRELOAD": str(SHIM), "VANTREL_STREVO_HOST": "slow25000.resolver.test",
           "VANTREL_STREVO_PIN": "slow25000.resolver.test=" + strevo.info["spki_sha256"]}
    done = subprocess.run([sys.executable, "-c", CHILD, kind, str(galdor.port), str(hadrim.port)],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got["outcome"] == "interrupted" and not got["streaming"]
    assert got["after"] < 1.0 + 2.0, "Ctrl-C came 1 s in; the resolver would answer at 25 s"
