"""One process of the refusal sweep (sweep.py), run with the shim (refuse_once.c) preloaded and
the stand-ins' settings in its environment:

    child.py OP count          one unrefused run of OP, counting the allocations off the main thread
    child.py OP K1,K2,...      for each point K: OP with the K-th allocation refused, then OP again

Lines on stdout: "count N"; per point "point K", "outcome K KIND DETAIL" (KIND: rows, memory,
error, panic, other), "next K ok" or "next K failed DETAIL"; "end" once every point ran. The
sweep bounds each point from its "point" line: a process that ends or stops answering is its
finding.
"""

import ctypes
import sys
import threading
import time

import quotarch
from quotarch import Config, Contract, Credentials, QuotarchClient

shim = ctypes.CDLL(None)
shim.refusal_counted.restype = ctypes.c_long
shim.refusal_arm.argtypes = [ctypes.c_long]

EVENT_WAIT = 10.0  # seconds a live step waits for its first events (the sweep's own bound is longer)


def make_client():
    config = Config.production()
    config.reconnect_wait_ms = 50
    return QuotarchClient(Credentials("sweep@example.com", "pw"), config)


class Sink:
    def __init__(self):
        self.cond = threading.Condition()
        self.quotes = 0

    def __call__(self, event):
        if getattr(event, "kind", None) == "quote":
            with self.cond:
                self.quotes += 1
                self.cond.notify_all()

    def wait_beyond(self, n):
        with self.cond:
            return self.cond.wait_for(lambda: self.quotes > n, EVENT_WAIT)


def live_up(client, sink):
    client.start_streaming(sink)
    client.subscribe(Contract.stock("SPY").quote())
    if not sink.wait_beyond(0):
        raise TimeoutError(f"no quote within {EVENT_WAIT} s (streaming: {client.is_streaming()})")


def live_cycle(client):
    sink = Sink()
    try:
        live_up(client, sink)
    finally:
        client.stop_streaming()
    return sink.quotes


# Each operation: (setup(client) -> state, refused(client, state) -> rows, after(client, state)).
# `refused` runs armed; `after` puts the client back (unarmed) before the next call is tried.
def history_list(client, _):
    return len(client.stock_history_quote("SPY", "20240315", interval="60s"))


def history_stream(client, _):
    rows = []
    client.stock_history_quote_builder("SPY", "20240315").interval("60s").stream(
        lambda chunk: rows.append(len(chunk)))
    return sum(rows)


def flat_file(client, _):
    return len(client.flat_files.stock_quote("20240315"))


def live_start(client, sink):
    live_up(client, sink)
    return sink.quotes


def live_stop(client, sink):
    client.stop_streaming()
    return sink.quotes


def reconnect(client, sink):
    before = sink.quotes
    client.reconnect()
    if not sink.wait_beyond(before):
        raise TimeoutError(f"no quote within {EVENT_WAIT} s of the reconnect")
    return sink.quotes - before


def started(client):
    sink = Sink()
    live_up(client, sink)
    return sink


def stop(client, _):
    client.stop_streaming()


def first_client(_, __):
    global client
    client = make_client()
    return len(client.stock_history_eod("AAPL", "20240101", "20240131"))


def first_client_next(_):
    global client
    if client is None:
        client = make_client()
    return len(client.stock_history_eod("AAPL", "20240101", "20240131"))


OPS = {
    "history_list": (lambda c: None, history_list, lambda c, s: None, lambda c: history_list(c, None)),
    "history_stream": (lambda c: None, history_stream, lambda c, s: None,
                       lambda c: history_stream(c, None)),
    "flat_file": (lambda c: None, flat_file, lambda c, s: None, lambda c: flat_file(c, None)),
    "live_start": (lambda c: Sink(), live_start, stop, live_cycle),
    "live_stop": (started, live_stop, stop, live_cycle),
    "reconnect": (started, reconnect, stop, live_cycle),
    "first_client": (lambda c: None, first_client, lambda c, s: None, first_client_next),
}


def classify(call):
    try:
        return "rows", str(call())
    except MemoryError as e:
        return "memory", str(e)
    except quotarch.VantrelError as e:
        return "error", f"{type(e).__name__}: {e}"
    except BaseException as e:  # noqa: B036 - every outcome is recorded, none ends the sweep
        kind = "panic" if type(e).__name__ == "PanicException" else "other"
        return kind, f"{type(e).__name__}: {e}"


def one_line(text):
    return " ".join(text.split())[:300]


def main():
    global client
    op, points = sys.argv[1], sys.argv[2]
    setup, refused, after, served = OPS[op]
    client = None if op == "first_client" else make_client()
    if points == "count":
        state = setup(client) if client else None
        shim.refusal_arm(0)
        kind, detail = classify(lambda: refused(client, state))
        shim.refusal_disarm()
        after(client, state)
        print(f"count {shim.refusal_counted()} {kind} {one_line(detail)}", flush=True)
        return
    if client is not None:
        served(client)  # warm: the refused call is not the first of its kind
    for k in map(int, points.split(",")):
        state = setup(client) if client else None
        print(f"point {k}", flush=True)
        shim.refusal_arm(k)
        kind, detail = classify(lambda: refused(client, state))
        shim.refusal_disarm()
        fired = shim.refusal_fired()
        print(f"outcome {k} {kind} {fired} {one_line(detail)}", flush=True)
        nkind, ndetail = classify(lambda: after(client, state))
        if nkind == "rows":
            nkind, ndetail = classify(lambda: served(client))
        if nkind == "rows":
            print(f"next {k} ok", flush=True)
        else:
            print(f"next {k} failed {nkind} {one_line(ndetail)}", flush=True)
    print("end", flush=True)


client = None
if __name__ == "__main__":
    main()
