"""Waiting in tests for what another thread or process does, without a fixed sleep."""

import time


def wait_for(pred, timeout=10.0):
    """True as soon as `pred()` is; after `timeout` seconds, what `pred()` then says."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.005)
    return pred()
