"""A script that ends while our threads are busy: callback streaming still delivering, a daemon
thread inside a blocking call, a pool thread that has just posted an asyncio outcome. Each run
must end with the script's own status and nothing on stderr. Each path runs a few times, in
separate processes, against the login, historical and streaming stand-ins."""

import os
import subprocess
import sys
import textwrap

import pytest
from waiting import scaled

ACCESS_KEY = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f"
STATUS = 3  # the scripts' own exit status
RUNS = 3

pytestmark = pytest.mark.timeout(120)

# The module's log records go to stdout, so that stderr holds only what would report a fault: a
# traceback, an unraisable exception, the runtime's last words before an abort.
PRELUDE = """
import asyncio, logging, os, sys, threading, time
logging.basicConfig(stream=sys.stdout)
import quotarch
from quotarch import Config, Credentials, QuotarchClient
cfg = Config.production()
cfg.galdor_url = os.environ["T_GALDOR_URL"]
cfg.hadrim_host = "localhost"
cfg.hadrim_port = int(os.environ["T_HADRIM_PORT"])
CREDS = Credentials("user@example.com", "secret")
sink = open(os.devnull, "w")
"""


@pytest.fixture(scope="module")
def stand_ins():
    from peers import PeerProcess

    galdor = PeerProcess("galdor/server.py", "--access-key", ACCESS_KEY)
    hadrim = PeerProcess("hadrim/server.py", "--tls")
    strevo = PeerProcess("strevo/server.py")
    env = {**os.environ, "SSL_CERT_FILE": str(galdor.ca), "VANTREL_GALDOR_ACCESS_KEY": ACCESS_KEY,
           "VANTREL_HADRIM_CA_FILE": str(hadrim.ca),
           "VANTREL_STREVO_PIN": "localhost=" + strevo.info["spki_sha256"],
           "VANTREL_STREVO_HOST": "localhost", "VANTREL_STREVO_PORT": str(strevo.port),
           "T_GALDOR_URL": f"https://localhost:{galdor.port}/identity/terminal/auth_user",
           "T_HADRIM_PORT": str(hadrim.port)}
    yield hadrim, strevo, env
    for p in (strevo, hadrim, galdor):
        p.stop()


def start(env, body):
    code = PRELUDE + textwrap.dedent(body)
    return subprocess.Popen([sys.executable, "-c", code], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def ended_cleanly(proc):
    out, err = proc.communicate(timeout=scaled(60))
    assert (proc.returncode, err) == (STATUS, ""), out
    return out


def test_end_when_the_module_alone_imported_logging(stand_ins):
    """A script that imports nothing but the module: the module's log events on its own threads
    must not make one of them the main thread of `threading` (whose exit waits for the end of
    the main thread's state, which a runtime thread keeps)."""
    hadrim, _, env = stand_ins
    hadrim.command("script", script={"default": {"rows": 10}})
    code = textwrap.dedent(f"""
        import os, sys
        import quotarch
        cfg = quotarch.Config.production()
        cfg.galdor_url = os.environ["T_GALDOR_URL"]
        cfg.hadrim_host = "localhost"
        cfg.hadrim_port = int(os.environ["T_HADRIM_PORT"])
        c = quotarch.QuotarchClient(quotarch.Credentials("user@example.com", "secret"), cfg)
        for _ in range(20):
            c.stock_history_eod("AAPL", "20240101", "20240131")
        import threading
        assert threading.main_thread().ident == threading.get_ident()
        sys.exit({STATUS})
        """)
    procs = [subprocess.Popen([sys.executable, "-c", code], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(RUNS)]
    for proc in procs:
        ended_cleanly(proc)


@pytest.mark.parametrize("client", ["quotarch.StrevoClient(CREDS, cfg)", "QuotarchClient(CREDS, cfg)"])
def test_callback_streaming_still_delivering(stand_ins, client):
    _, strevo, env = stand_ins
    for _ in range(RUNS):
        proc = start(env, f"""
            seen = []
            enough = threading.Event()
            def on_event(e):
                print(e, file=sink, flush=True)  # lets the interpreter go on every event
                seen.append(1)
                if len(seen) == 200:
                    enough.set()
            c = {client}
            c.start_streaming(on_event)
            while not seen:
                time.sleep(0.01)
            print("up", flush=True)
            enough.wait(30)
            sys.exit({STATUS})
            """)
        assert proc.stdout.readline() == "up\n"
        strevo.command("burst", count=50000)
        ended_cleanly(proc)


def test_daemon_thread_inside_a_blocking_call(stand_ins):
    hadrim, _, env = stand_ins
    # A fast stream of 3,000 chunks (about 6 s), so that every form is busy when the script ends:
    # waiting for the rows, or running the handler.
    hadrim.command("script", script={"default": {"rows": 30000, "chunk_rows": 10,
                                                 "delay_ms_between": 2}})
    procs = [start(env, f"""
        c = QuotarchClient(CREDS, cfg)
        b = c.option_history_quote_builder("SPY", "20240119", "20240102")
        call = {{
            "method": lambda: c.option_history_quote("SPY", "20240119", "20240102"),
            "list": b.list,
            "stream": lambda: b.stream(lambda chunk: print(len(chunk), file=sink, flush=True)),
        }}["{form}"]
        threading.Thread(target=call, daemon=True).start()
        time.sleep(0.5)
        sys.exit({STATUS})
        """) for form in ("method", "list", "stream") for _ in range(RUNS)]
    for proc in procs:
        ended_cleanly(proc)


def test_end_right_after_an_awaited_list_async(stand_ins):
    hadrim, _, env = stand_ins
    hadrim.command("script", script={"default": {"rows": 100}})
    procs = [start(env, f"""
        c = QuotarchClient(CREDS, cfg)
        b = c.option_history_quote_builder("SPY", "20240119", "20240102")
        assert len(b.list()) == 100
        async def main():
            return await b.list_async()
        assert len(asyncio.run(main())) == 100
        sys.exit({STATUS})
        """) for _ in range(RUNS)]
    for proc in procs:
        ended_cleanly(proc)


@pytest.mark.parametrize("busy", ["while time.monotonic() < until: pass", "time.sleep(3)"])
def test_end_while_a_stream_async_handler_runs_long(stand_ins, busy):
    """A daemon thread's own loop awaits stream_async; the script ends while the handler (pure
    Python CPU, or sleeping) runs longer than the exit hook waits for it."""
    hadrim, _, env = stand_ins
    hadrim.command("script", script={"default": {"rows": 100, "chunk_rows": 10}})
    procs = [start(env, f"""
        c = QuotarchClient(CREDS, cfg)
        b = c.option_history_quote_builder("SPY", "20240119", "20240102")
        inside = threading.Event()
        def handler(chunk):
            inside.set()
            until = time.monotonic() + 3
            {busy}
        def run():
            async def main():
                await b.stream_async(handler)
            asyncio.run(main())
        threading.Thread(target=run, daemon=True).start()
        assert inside.wait(30)
        sys.exit({STATUS})
        """) for _ in range(5)]
    for proc in procs:
        ended_cleanly(proc)
