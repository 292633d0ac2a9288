"""Waiting in tests for what another thread or process does, without a fixed sleep."""

import threading
import time


def wait_for(pred, timeout=10.0):
    """True as soon as `pred()` is; after `timeout` seconds, what `pred()` then says."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.005)
    return pred()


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
