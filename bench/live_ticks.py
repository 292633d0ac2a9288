"""What the live-streaming benchmarks share: open-interest tick frames as the streaming stand-in
writes them, a counting callback and a bounded wait."""

import time

import quotarch


def fit(values):
    nib = []
    for i, v in enumerate(values):
        if i:
            nib.append(0xB)
        if v < 0:
            nib.append(0xE)
        nib.extend(int(c) for c in str(abs(v)))
    nib.append(0xD)
    if len(nib) % 2:
        nib.append(0)
    return bytes((nib[k] << 4) | nib[k + 1] for k in range(0, len(nib), 2))


def frame(code, payload):
    return bytes([len(payload), code]) + payload


def ticks(cid, n):
    """`n` open-interest ticks of contract id `cid`, the first whole and the rest as deltas."""
    first = frame(23, fit([cid, 34200000, 500, 20240102]))
    return first + frame(23, fit([cid, 1, 1])) * (n - 1)


class Counter:
    def __init__(self):
        self.n = 0

    def __call__(self, event):
        if type(event) is quotarch.OpenInterest:
            self.n += 1


def until(pred, limit=120, every=0.0005):
    """True once `pred()` holds, asked every `every` seconds; False when `limit` seconds passed
    first."""
    end = time.monotonic() + limit
    while not pred() and time.monotonic() < end:
        time.sleep(every)
    return pred()
