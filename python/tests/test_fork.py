"""Children made by fork: a child makes a runtime of its own on first use, so a client made in
it works (a Pool of workers fetching in parallel); the parent's objects refuse there with a clear
error instead of waiting for threads the child does not have, and going away in the child they
wait for nothing either. The parent is unaffected. Every wait on a child is bounded, so a hang
fails the test instead of blocking the suite."""

import multiprocessing

import pytest

import quotarch
from client_stand_ins import CREDS, config_for, peers  # noqa: F401  (fixture)
from quotarch import QuotarchClient
from waiting import scaled

pytestmark = pytest.mark.timeout(180)

FORK = multiprocessing.get_context("fork")
CHILD_WAIT = scaled(60)
ROWS = 50
REFUSED = "was made in another process; make a new one after fork"

# Set in the parent before a fork; the children find them in their copy of the module.
STATE = {}


def fetch_day(day):
    """In a worker: a client of its own, one call."""
    client = QuotarchClient(CREDS, STATE["config"])
    return day, len(client.option_history_quote("SPY", "20240119", day))


@pytest.fixture(scope="module")
def parent(peers):  # noqa: F811
    peers[1].command("script", script={"default": {"rows": ROWS}})
    STATE["config"] = config_for(peers)
    client = QuotarchClient(CREDS, STATE["config"])
    assert len(client.option_history_quote("SPY", "20240119", "20240102")) == ROWS
    STATE["client"] = client
    yield client
    STATE.clear()


def test_a_pool_of_forked_workers_fetches_in_parallel(parent):
    days = [f"202401{d:02d}" for d in range(2, 10)]
    with FORK.Pool(4) as pool:
        got = pool.map_async(fetch_day, days).get(timeout=CHILD_WAIT)
    assert got == [(d, ROWS) for d in days]
    # The parent's client and runtime go on as before.
    assert len(parent.option_history_quote("SPY", "20240119", "20240102")) == ROWS


def outcome(use):
    """In a child: what `use()` did (the error's class and text, or what it returned); then the
    parent's objects are dropped, which must not wait either."""
    import gc

    try:
        out = ("returned", repr(use()))
    except Exception as e:  # noqa: BLE001  (the outcome is the point)
        out = (type(e).__name__, str(e))
    STATE.clear()
    gc.collect()
    return out


def use_in_child(case):
    """In a child: a use of the parent's client or of what it made."""
    client = STATE["client"]
    uses = {
        "method": lambda: client.option_history_quote("SPY", "20240119", "20240102"),
        "builder": lambda: STATE["builder"].list(),
        "new builder": lambda: client.option_history_quote_builder("SPY", "20240119", "20240102"),
        "flat files": lambda: client.flat_files.stock_eod("20240102"),
        "streaming": lambda: client.start_streaming_iter(),
        "strevo client": lambda: STATE["strevo"].stop_streaming(),
    }
    return outcome(uses[case])


@pytest.mark.parametrize("case", ["method", "builder", "new builder", "flat files", "streaming",
                                  "strevo client"])
def test_the_parents_objects_refuse_in_a_child(parent, case):
    STATE["builder"] = parent.option_history_quote_builder("SPY", "20240119", "20240102")
    STATE["strevo"] = quotarch.StrevoClient(CREDS, STATE["config"])
    with FORK.Pool(1, maxtasksperchild=1) as pool:
        kind, text = pool.apply_async(use_in_child, (case,)).get(timeout=CHILD_WAIT)
    assert kind == "VantrelError", text
    assert REFUSED in text
    # Nothing of the parent's was touched: its objects still work here.
    assert len(STATE["builder"].list()) == ROWS
    assert len(parent.option_history_quote("SPY", "20240119", "20240102")) == ROWS


@pytest.fixture(scope="module")
def live_stream():
    """A StrevoClient of the parent streaming in pull mode from the streaming stand-in."""
    from peers import PeerProcess, environment
    from quotarch import Config

    strevo = PeerProcess("strevo/server.py")
    env = dict(VANTREL_STREVO_PIN="localhost=" + strevo.info["spki_sha256"],
               VANTREL_STREVO_HOST="localhost", VANTREL_STREVO_PORT=str(strevo.port))
    with environment(env):
        strevo.command("configure", accounts=None, login={"mode": "metadata", "permissions": "pro"},
                       result=0, storm=None)
        client = quotarch.StrevoClient(CREDS, Config.production())
        STATE["live"] = client
        STATE["iterator"] = client.start_streaming_iter()
        STATE["session"] = client.streaming_iter()
        yield client
        client.stop_streaming()
        STATE.clear()
    strevo.stop()


def use_live_in_child(case):
    uses = {
        "iterator": lambda: next(STATE["iterator"]),
        "iterator try_next": lambda: STATE["iterator"].try_next(),
        "session": lambda: STATE["session"].__enter__(),
        "subscribe": lambda: STATE["live"].subscribe(quotarch.Contract.stock("AAPL").quote()),
        "stop": lambda: STATE["live"].stop_streaming(),
    }
    return outcome(uses[case])


@pytest.mark.parametrize("case", ["iterator", "iterator try_next", "session", "subscribe", "stop"])
def test_the_parents_live_stream_refuses_in_a_child(live_stream, case):
    with FORK.Pool(1, maxtasksperchild=1) as pool:
        kind, text = pool.apply_async(use_live_in_child, (case,)).get(timeout=CHILD_WAIT)
    assert (kind, REFUSED in text) == ("VantrelError", True), text
    assert live_stream.is_streaming()
    assert STATE["iterator"].queue_len() >= 0


def fetch_async_in_child():
    """In a child forked inside a stream_async handler: an awaitable of a new client, on the
    child's own loop."""
    import asyncio

    async def fetch():
        client = QuotarchClient(CREDS, STATE["config"])
        return len(await client.option_history_quote_async("SPY", "20240119", "20240102"))

    return outcome(lambda: asyncio.run(fetch()))


def test_a_child_forked_inside_a_stream_async_handler_runs_its_own_asyncio(parent):
    import asyncio

    got = []

    def handler(chunk):
        if not got:
            with FORK.Pool(1, maxtasksperchild=1) as pool:
                got.append(pool.apply_async(fetch_async_in_child).get(timeout=CHILD_WAIT))

    async def run():
        builder = parent.option_history_quote_builder("SPY", "20240119", "20240102")
        await builder.stream_async(handler)

    asyncio.run(run())
    assert got == [("returned", repr(ROWS))]


def test_children_forked_while_native_threads_log_do_not_hang():
    """Native threads log all the while (below the loggers' level, so every event only reads the
    sink); each child logs once and ends. A child that inherited a read under way would spin in
    the sink for good. (python/tests/fork_stress.py runs the same at scale.)"""
    import threading

    from fork_stress import fork_children

    emitters = [threading.Thread(target=quotarch._emit_log,
                                 args=("TRACE", "quotarch::fork", "tick"),
                                 kwargs=dict(thread="native", repeat=4000)) for _ in range(4)]
    for t in emitters:
        t.start()
    try:
        hung, failed = fork_children(300, 20, "quotarch::fork")
    finally:
        for t in emitters:
            t.join()
    assert (hung, failed) == (0, 0)


@pytest.mark.heavy
@pytest.mark.timeout(600)  # 500 trials: about 35 s on a machine at load 40
@pytest.mark.parametrize("first_use", ["login", "login and historical", "live start"])
def test_children_forked_during_a_first_client_start_whole(first_use):
    """A worker forks at a random moment of its first client (the first login over TLS: the
    HTTPS and TLS libraries' first use and handshake, the first name look-up, TLS configuration
    and metrics; the runtime's threads starting on stacks of threads that have ended; with a
    historical stand-in over TLS, the channels' handshakes too) or of its first live stream's
    start (its handshake and login); the child does the same on its own. No child may hang or
    fail (python/tests/fork_first_use.py)."""
    import os
    import socket
    import subprocess
    import sys
    from pathlib import Path

    from client_stand_ins import ACCESS_KEY
    from peers import PeerProcess

    here = Path(__file__).parent
    galdor = PeerProcess("galdor/server.py", "--access-key", ACCESS_KEY)
    env = {**os.environ, "VANTREL_GALDOR_ACCESS_KEY": ACCESS_KEY, "SSL_CERT_FILE": str(galdor.ca)}
    refused = socket.socket()
    other = None
    flags = []
    if first_use == "login and historical":
        other = PeerProcess("hadrim/server.py", "--tls")
        env["VANTREL_HADRIM_CA_FILE"] = str(other.ca)
        port = other.port
    else:
        refused.bind(("127.0.0.1", 0))  # bound and never listening: the connect fails at once
        port = refused.getsockname()[1]
    if first_use == "live start":
        other = PeerProcess("strevo/server.py")
        other.command("configure", accounts=None, login={"mode": "metadata", "permissions": "pro"},
                      result=0, storm=None)
        env.update(VANTREL_STREVO_PIN="localhost=" + other.info["spki_sha256"],
                   VANTREL_STREVO_HOST="localhost", VANTREL_STREVO_PORT=str(other.port))
        flags.append("--live")
    try:
        run = subprocess.run(
            [sys.executable, str(here / "fork_first_use.py"), "500", str(galdor.port), str(port),
             *flags, "--bound", str(scaled(20))],
            env=env, cwd=here, capture_output=True, text=True, timeout=scaled(540))
    finally:
        refused.close()
        if other is not None:
            other.stop()
        galdor.stop()
    assert run.returncode == 0, run.stdout + run.stderr[-30000:]  # the hung trials and their stacks
