import signal
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from peers import PeerProcess  # noqa: E402
from waiting import TIME_FACTOR, scaled  # noqa: E402


@pytest.fixture
def start_peer():
    """Factory: start_peer("hadrim/server.py", "--tls", ...) -> PeerProcess, stopped at teardown."""
    started: list[PeerProcess] = []

    def start(script: str, *args: str, **kwargs) -> PeerProcess:
        p = PeerProcess(script, *args, **kwargs)
        started.append(p)
        return p

    yield start
    for p in reversed(started):
        p.stop()


def pytest_collection_modifyitems(config, items):
    # Each test's time limit (its own `timeout` mark, or the suite's) scales with the machine as
    # every other bound does (waiting.py).
    if TIME_FACTOR != 1:
        for item in items:
            mark = item.get_closest_marker("timeout")
            limit = (mark.args[0] if mark.args else mark.kwargs["timeout"]) if mark else config.getini("timeout")
            item.add_marker(pytest.mark.timeout(scaled(float(limit))), append=False)
    # A test that raises Ctrl-C in its own process (through `default_sigint`) runs apart from the
    # parallel run of `make test` (see the Makefile).
    for item in items:
        if "default_sigint" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.whole_process)
    # The heavy tests first, so that the parallel run's workers take them early instead of ending
    # on them.
    items.sort(key=lambda item: item.get_closest_marker("heavy") is None)


@pytest.fixture
def default_sigint():
    """Ctrl-C as an interactive interpreter has it, for the test's duration. A suite started in
    the background or under nohup inherits SIGINT as ignored, and then `_thread.interrupt_main()`
    does nothing (nor does a SIGINT reach a child process, which inherits the ignoring)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)
