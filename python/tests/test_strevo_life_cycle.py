"""The life of a live stream from Python, for both clients: a stop wins over a start at any moment
(also from the stream's own first callback, and with thread creation as slow as on a loaded
machine), a release never waits for a user's callback, a thread that cannot be created is an
error and never an abort, and a stream that ends on its own says so in every form. The cases
that need a shim preloaded (slow or refused thread creation) or that would hang for good on a
fault run in a child process with a time limit."""

import asyncio
import gc
import json
import os
import queue
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import quotarch
from quotarch import Config, NetworkError, QuotarchClient
from waiting import Sink, scaled, wait_for

SHIM = Path(quotarch.__file__).resolve().parents[1] / "core" / "libquotarch_slow_threads.so"

PREAMBLE = f"import sys; sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})\n" + r"""
import asyncio, ctypes, gc, json, logging, os, random, sys, threading, time
import quotarch
from quotarch import NetworkError
from waiting import stop_came_first

logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
kind = sys.argv[1]
config = quotarch.Config.production()
config.galdor_url = os.environ["VANTREL_GALDOR_URL"]
config.hadrim_host = "localhost"
config.hadrim_port = int(os.environ["VANTREL_HADRIM_PORT"])
config.reconnect_wait_ms = 50
creds = quotarch.Credentials("user@example.com", "secret")

def make():
    return quotarch.QuotarchClient(creds, config) if kind.startswith("unified") else quotarch.StrevoClient(creds, config)
"""


@pytest.fixture(scope="module")
def stand_ins():
    from peers import StandIns, environment

    with StandIns(quiet=True) as s, environment(s.env):
        yield s


@pytest.fixture
def strevo(stand_ins):
    s = stand_ins.strevo
    s.command("configure", accounts=None, login={"mode": "metadata", "permissions": "pro"}, result=0,
              storm=None, one_login_per_account=False)
    return s


def config_now():
    c = Config.production()
    c.galdor_url = os.environ["VANTREL_GALDOR_URL"]
    c.hadrim_host = "localhost"
    c.hadrim_port = int(os.environ["VANTREL_HADRIM_PORT"])
    c.reconnect_wait_ms = 50
    return c


def make(kind, config=None):
    config = config or config_now()
    creds = quotarch.Credentials("user@example.com", "secret")
    return QuotarchClient(creds, config) if kind == "unified" else quotarch.StrevoClient(creds, config)


def run_child(code, *args, env=None, timeout=150):
    done = subprocess.run([sys.executable, "-c", PREAMBLE + code, *args], env={**os.environ, **(env or {})},
                          capture_output=True, text=True, timeout=scaled(timeout), stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"rc {done.returncode}\n{done.stderr[-4000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr


# ---- a stop wins over a start ------------------------------------------------------------

FIRST_EVENT_STOPS = r"""
form = sys.argv[2]
c = make()
for trial in range(int(sys.argv[3])):
    def cb(event, c=c):
        c.stop_streaming()
    try:
        if form == "with":
            with c.streaming(cb):
                pass
        else:
            c.start_streaming(cb)
    except NetworkError as e:
        stop_came_first(e)
    c.stop_streaming()
    assert not c.is_streaming()
print(json.dumps({"streaming": c.is_streaming(), "drained": c.await_drain(10000)}))
"""


@pytest.mark.parametrize("kind", ["unified", "standalone"])
@pytest.mark.parametrize("form", ["call", "with"])
def test_a_callback_that_stops_its_stream_on_the_first_event_never_holds_the_start(stand_ins, strevo, kind, form):
    """The first event (LoginSuccess) may come before the start has installed its connection; the
    callback's stop then ends the start, which never waits for that callback."""
    got, _ = run_child(FIRST_EVENT_STOPS, kind, form, "200", timeout=120)
    assert got == {"streaming": False, "drained": True}


LATE_STOPS = r"""
form, trials = sys.argv[2], int(sys.argv[3])
c = make()
rng = random.Random(7)
lost = []
def start(calling):
    try:
        if form == "callback":
            calling.set()
            c.start_streaming(lambda e: None)
        elif form == "iter":
            calling.set()
            c.start_streaming_iter()
        else:
            async def enter():
                calling.set()
                await c.streaming_async().__aenter__()
            asyncio.run(enter())
    except NetworkError as e:
        stop_came_first(e)
for trial in range(trials):
    calling = threading.Event()  # the stop comes after the start's call, on a loaded machine too
    t = threading.Thread(target=start, args=(calling,))
    t.start()
    calling.wait()
    time.sleep(rng.uniform(0.01, 0.04))
    c.stop_streaming()
    t.join()
    if c.is_streaming():
        lost.append(trial)
        c.stop_streaming()
print(json.dumps({"lost": lost, "drained": c.await_drain(20000)}))
"""


@pytest.mark.parametrize("kind", ["unified", "standalone"])
@pytest.mark.parametrize("form", ["callback", "iter", "async"])
def test_a_stop_soon_after_a_start_wins_with_slow_thread_creation(stand_ins, strevo, kind, form):
    """Every thread creation takes 60 ms (as on a loaded machine): a stop 10-40 ms after the
    start, before any thread of the start exists, still ends it."""
    assert SHIM.exists(), f"the test build makes {SHIM.name}"
    got, _ = run_child(LATE_STOPS, kind, form, "20",
                       env={"LD_PRELOAD": str(SHIM), "QUOTARCH_THREAD_DELAY_MS": "60"})
    assert got == {"lost": [], "drained": True}


# ---- releases and thread creation ----------------------------------------------------------


@pytest.mark.parametrize("kind", ["unified", "standalone"])
def test_a_release_after_a_stop_never_waits_for_a_blocked_callback(stand_ins, strevo, kind):
    """The callback hands events to this thread through a small queue and blocks on it once full;
    after the stop, the client's last release returns at once (the delivery owns its callable),
    and the consumer goes on once the queue is read."""
    # What earlier tests left in reference cycles (an iterator among it) is collected here, not
    # by the releasing thread's collect, which would drop it away from its own thread.
    gc.collect()
    q = queue.Queue(maxsize=5)
    c = make(kind)
    c.start_streaming(q.put)
    strevo.command("burst", count=600)
    assert wait_for(q.full)
    c.stop_streaming()
    holder = [c]
    del c
    released = threading.Thread(target=lambda: (holder.clear(), gc.collect()))
    released.start()
    released.join(10)
    returned = not released.is_alive()
    while released.is_alive():
        try:
            q.get(timeout=0.05)
        except queue.Empty:
            pass
    assert returned, "the release waited for the callback"


REFUSED_IN_A_STOP = r"""
shim = ctypes.CDLL(os.environ["LD_PRELOAD"])
c = make()
done = threading.Event()
def cb(event):
    if done.is_set():
        return
    shim.quotarch_refuse_threads_here(1000)
    try:
        c.stop_streaming()
    finally:
        shim.quotarch_refuse_threads_here(0)
        done.set()
try:
    c.start_streaming(cb)
except NetworkError as e:  # the callback's stop came before the start returned
    stop_came_first(e)
assert done.wait(20)
refused = shim.quotarch_threads_refused()
assert not c.is_streaming()
assert c.await_drain(20000)
c.start_streaming_iter()  # the process goes on
c.stop_streaming()
del c
gc.collect()
print(json.dumps({"refused": refused}))
"""


@pytest.mark.parametrize("kind", ["unified", "standalone"])
def test_a_stop_in_a_callback_starts_no_thread(stand_ins, strevo, kind):
    """A stop made in the stream's own callback hands the joins of the stream's threads to the
    process's joining thread, started with the stream: with every thread creation refused there
    (EAGAIN, as under a pids limit) none is asked for, the drain settles, the release and the
    interpreter's exit return."""
    assert SHIM.exists(), f"the test build makes {SHIM.name}"
    got, err = run_child(REFUSED_IN_A_STOP, kind, env={"LD_PRELOAD": str(SHIM)}, timeout=60)
    assert got["refused"] == 0
    assert "strevo-shutdown-detach" not in err


REFUSED_CONNECT_THREAD = r"""
shim = ctypes.CDLL(os.environ["LD_PRELOAD"])
c = make()
out = {}
for form in ("callback", "iter"):
    shim.quotarch_refuse_threads_here(1)  # the connect's own thread, the first this start makes
    try:
        c.start_streaming(lambda e: None) if form == "callback" else c.start_streaming_iter()
        out[form] = None
    except NetworkError as e:
        out[form] = str(e)
    shim.quotarch_refuse_threads_here(0)
    out[form + " streaming"] = c.is_streaming()
c.start_streaming_iter()  # the next start goes on
out["again"] = c.is_streaming()
c.stop_streaming()
print(json.dumps(out))
"""


@pytest.mark.parametrize("kind", ["unified", "standalone"])
def test_a_start_whose_connect_thread_is_refused_fails_at_once(stand_ins, strevo, kind):
    """No thread can be had for the connect (EAGAIN, as under a pids limit): the start fails at
    once naming that thread, instead of connecting on the caller's thread where a Ctrl-C cannot
    cut it, and leaves the client free for the next start."""
    assert SHIM.exists(), f"the test build makes {SHIM.name}"
    got, _ = run_child(REFUSED_CONNECT_THREAD, kind, env={"LD_PRELOAD": str(SHIM)}, timeout=60)
    for form in ("callback", "iter"):
        assert "failed to spawn streaming connect thread: " in (got[form] or ""), got
        assert got[form + " streaming"] is False
    assert got["again"] is True


# ---- a stream that ends on its own ---------------------------------------------------------


@pytest.fixture
def own_strevo(stand_ins):
    """A streaming stand-in of this test's own, which the test stops for good."""
    from peers import PeerProcess, environment

    s = PeerProcess("strevo/server.py")
    with environment({"VANTREL_STREVO_PORT": str(s.port), "VANTREL_STREVO_PIN": "localhost=" + s.info["spki_sha256"]}):
        yield s
    s.stop()


async def read_async(c, batches):
    session = c.streaming_async_batches() if batches else c.streaming_async()
    async with session as s:
        await s.subscribe(quotarch.Contract.stock("AAPL").quote())
        async for _ in s:
            pass


@pytest.mark.parametrize("kind", ["unified", "standalone"])
@pytest.mark.parametrize("form", ["callback", "iter", "async", "batches"])
def test_a_stream_that_gives_up_says_so_in_every_form(own_strevo, kind, form):
    """The streaming server goes away for good: after the reconnect policy's attempts the stream
    is not streaming, pull forms raise NetworkError naming the reason and the attempts, a
    callback's last event is the Disconnected, and subscribe() names the end."""
    c = make(kind)
    gave_up = r"max reconnect attempts reached \(3 attempts, last reason"
    try:
        if form == "callback":
            sink = Sink()
            c.start_streaming(sink)
            assert wait_for(lambda: sink.of(quotarch.LoginSuccess))
            own_strevo.stop()
            assert wait_for(lambda: not c.is_streaming(), timeout=30)
            # The consumer hands over what the loop published before it ended: the lost
            # connection, three failed attempts and the end.
            assert wait_for(lambda: len(sink.of(quotarch.Disconnected)) == 2)
            assert isinstance(sink.events[-1], quotarch.Disconnected)
            assert len(sink.of(quotarch.Reconnecting)) == 3
        elif form == "iter":
            it = c.start_streaming_iter()
            assert isinstance(next(it), quotarch.LoginSuccess)
            own_strevo.stop()
            with pytest.raises(NetworkError, match=gave_up):
                for _ in it:
                    pass
        else:
            threading.Timer(0.5, own_strevo.stop).start()
            with pytest.raises(NetworkError, match=gave_up):
                asyncio.run(asyncio.wait_for(read_async(c, form == "batches"), 60))
        assert not c.is_streaming()
        if form != "async" and form != "batches":
            with pytest.raises(NetworkError, match="the stream ended: " + gave_up):
                c.subscribe(quotarch.Contract.stock("AAPL").quote())
    finally:
        c.stop_streaming()
    assert c.await_drain(10000)


START_UNDER_A_LIMIT = r"""
import resource

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

c = make()
out = {}
for form in ("callback", "iter"):
    old = resource.getrlimit(resource.RLIMIT_AS)
    limit = vm_size() + (4 << 20)  # no room for the stream's ring and threads
    resource.setrlimit(resource.RLIMIT_AS, (limit, old[1]))
    try:
        c.start_streaming(lambda e: None) if form == "callback" else c.start_streaming_iter()
        out[form] = "started"
    except MemoryError as e:
        out[form] = "MemoryError " + str(e)
    except BaseException as e:
        out[form] = f"{type(e).__name__} {e}"
    resource.setrlimit(resource.RLIMIT_AS, old)
    out[form + " streaming"] = c.is_streaming()
    if c.is_streaming():
        c.stop_streaming()
c.start_streaming_iter()  # the next start goes on
out["again"] = c.is_streaming()
c.stop_streaming()
print(json.dumps(out))
"""


@pytest.mark.parametrize("kind", ["unified", "standalone"])
def test_a_start_without_memory_for_its_ring_or_threads_is_memory_error(stand_ins, strevo, kind):
    """A start under an address-space limit that leaves no room for the stream's ring or its
    threads raises the built-in MemoryError (neither a configuration error about the ring's
    size nor a refused connection), and the next start once memory is back goes on."""
    got, _ = run_child(START_UNDER_A_LIMIT, kind, timeout=60)
    for form in ("callback", "iter"):
        assert got[form] == "MemoryError out of memory", got
        assert got[form + " streaming"] is False
    assert got["again"] is True


# ---- what a callback leaves in the consumer thread -------------------------------------------

LEFTOVERS = r"""
import contextvars
logging.getLogger().setLevel(logging.INFO)  # core logs are delivered, from any thread
shape, trials = sys.argv[2], int(sys.argv[3])
dropped = []

class Leftover:
    def __del__(self):
        quotarch._emit_log("INFO", "quotarch::leftover", "dropped")  # a core log, attaching
        dropped.append(threading.get_ident())

kept = threading.local()
context = contextvars.ContextVar("leftover")
c = make()
for trial in range(trials):
    handed = []
    if shape == "client":  # a started client whose last reference the callback keeps
        other = make()
        other.start_streaming_iter()
        handed.append(other)
        del other
    given = threading.Event()
    def cb(event):
        if given.is_set():
            return
        if shape == "client":
            kept.value = handed.pop()
        elif shape == "local":
            kept.value = Leftover()
        else:
            context.set(Leftover())
        given.set()
    c.start_streaming(cb)
    assert given.wait(20)
    c.stop_streaming()
    assert c.await_drain(20000)
    if shape != "client":
        deadline = time.monotonic() + 20
        while len(dropped) <= trial and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(dropped) == trial + 1, dropped
        assert dropped[-1] != threading.get_ident()  # on the consumer thread, as it ended
c.start_streaming_iter()  # the process goes on
again = c.is_streaming()
c.stop_streaming()
print(json.dumps({"again": again, "dropped": len(dropped)}))
"""


@pytest.mark.parametrize("shape", ["client", "local", "context"])
def test_what_a_callback_leaves_in_its_thread_is_dropped_as_the_consumer_ends(stand_ins, strevo, shape):
    """A callback keeps a started client in a `threading.local`, a value whose drop emits a core
    log in one, or such a value in a context variable: each is dropped on the consumer thread as
    it ends, while the interpreter still knows that thread (a drop that attaches finds the
    thread's own state), and the next start goes on."""
    got, _ = run_child(LEFTOVERS, "standalone", shape, "3", timeout=90)
    assert got == {"again": True, "dropped": 0 if shape == "client" else 3}
