"""Waiting in tests for what another thread or process does, without a fixed sleep.

Every bound a test puts on how soon the client or a stand-in does something is multiplied by one
setting, QUOTARCH_TEST_TIME_FACTOR (1 when unset): a slow build or a loaded machine raises it
(`make test TIME_FACTOR=3`) instead of each test guessing its own margin. The waits below take it
into account; a bound handed to the client or a child process goes through `scaled`."""

import asyncio
import os
import re
import threading
import time

TIME_FACTOR = max(1.0, float(os.environ.get("QUOTARCH_TEST_TIME_FACTOR") or 1))


def scaled(seconds):
    """`seconds` of a bound on the machine's speed, as this run allows it."""
    return seconds * TIME_FACTOR


def wait_for(pred, timeout=10.0):
    """True as soon as `pred()` is; after `timeout` seconds (scaled), what `pred()` then says."""
    end = time.monotonic() + scaled(timeout)
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.005)
    return pred()


async def async_wait_for(pred, timeout=10.0):
    """`wait_for` inside an event loop: the loop runs on while it waits."""
    end = time.monotonic() + scaled(timeout)
    while time.monotonic() < end:
        if pred():
            return True
        await asyncio.sleep(0.005)
    return pred()


# What a live start raises when a stop came first: one made on another thread, or inside the
# stream's own first callback, which may run before the start has installed its connection. A stop
# wins over a start at any moment, so a test whose stop can come that early allows this outcome.
STOP_CAME_FIRST = "raced ahead|connect cancelled"


def stop_came_first(error):
    """Checks that `error`, raised by a live start, says that a stop came first."""
    assert re.search(STOP_CAME_FIRST, str(error)), error


class Sink:
    """A callback that records the events another thread hands it."""

    def __init__(self):
        self.events = []
        self.lock = threading.Lock()

    def __call__(self, event):
        with self.lock:
            self.events.append(event)

    def of(self, cls):
        """The events recorded so far that are instances of `cls`."""
        with self.lock:
            return [e for e in self.events if isinstance(e, cls)]
