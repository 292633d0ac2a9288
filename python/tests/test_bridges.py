"""The blocking, async and chunk-handler bridges, driven through the `_bridge_*` test hooks:
requests that end after a given time with a value or a core error, and a synthetic chunk
source. Signals are sent in subprocesses."""

import asyncio
import gc
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import quotarch
from quotarch import _bridge_call, _bridge_call_async, _bridge_stats, _bridge_stream
from waiting import async_wait_for, scaled, wait_for

NESTED = "Cannot start a runtime from within a runtime."


def panic_class():
    try:
        _bridge_call(0, error="throw")
    except BaseException as e:  # noqa: BLE001
        return type(e)
    raise AssertionError("no fault raised")


PANIC = panic_class()


def settle(pred, what):
    """Polls the counters until `pred` holds (bounded; the test timeout guards against hangs)."""
    assert wait_for(lambda: pred(_bridge_stats())), f"never settled: {what}: {_bridge_stats()}"


async def asettle(pred, what):
    """settle() for a test on the loop: the loop keeps running while the counters settle."""
    assert await async_wait_for(lambda: pred(_bridge_stats())), \
        f"never settled: {what}: {_bridge_stats()}"


def run_script(body):
    # Ctrl-C as an interactive interpreter has it: a child of a suite started in the background
    # inherits SIGINT as ignored, and then `_thread.interrupt_main()` does nothing.
    # `scaled` as the suite has it, for the script's own bounds.
    code = ("import quotarch, signal, threading, time, os, _thread\n"
            "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
            f"def scaled(seconds): return seconds * {scaled(1.0)!r}\n" + textwrap.dedent(body))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=scaled(60))
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


# --- blocking ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "ms, error, expect",
    [
        (0, "", 7),
        (60, "", 7),
        (0, "timeout", quotarch.TimeoutError),
        (30, "no_data", quotarch.NoDataFoundError),
    ],
)
@pytest.mark.parametrize("form", ["blocking", "snapshot"])
def test_blocking_outcomes(form, ms, error, expect):
    if isinstance(expect, int):
        assert _bridge_call(ms, value=expect, error=error, form=form) == expect
    else:
        with pytest.raises(expect):
            _bridge_call(ms, error=error, form=form)


def test_cpp_exception_in_request_is_the_fault_class():
    assert issubclass(PANIC, BaseException) and not issubclass(PANIC, Exception)
    assert not hasattr(quotarch, PANIC.__name__) or PANIC.__name__ not in quotarch.__all__
    with pytest.raises(PANIC, match="request exploded"):
        _bridge_call(10, error="throw")


def test_threads_wait_without_the_interpreter():
    results = {}
    ticks = []
    stop = threading.Event()

    def blocked(i):
        results[i] = _bridge_call(300, value=i)

    def spinner():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.005)

    threads = [threading.Thread(target=blocked, args=(i,)) for i in range(2)]
    spin = threading.Thread(target=spinner)
    spin.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    spin.join()
    assert results == {0: 0, 1: 1}
    assert len(ticks) > 5  # the third thread ran while both waited


def test_ctrl_c_cancels_the_request_then_the_next_call_works():
    out = run_script(
        """
        threading.Timer(0.2, _thread.interrupt_main).start()
        try:
            quotarch._bridge_call(20000)
            print("not-interrupted")
        except KeyboardInterrupt:
            s = quotarch._bridge_stats()
            print("interrupted", s["cancelled"], s["alive"])
        print(quotarch._bridge_call(10, value=5))
        """
    )
    assert out == ["interrupted", "1", "0", "5"]


def test_signal_handlers_during_a_wait():
    out = run_script(
        """
        class Stop(Exception):
            pass
        seen = []
        kill = lambda: os.kill(os.getpid(), signal.SIGINT)

        signal.signal(signal.SIGINT, lambda *a: seen.append(1))
        threading.Timer(0.1, kill).start()
        print(quotarch._bridge_call(400, value=3), len(seen))

        stop = Stop("from handler")
        def raising(*a):
            raise stop
        signal.signal(signal.SIGINT, raising)
        threading.Timer(0.1, kill).start()
        try:
            quotarch._bridge_call(20000)
        except Stop as e:
            print("raised", e is stop)

        def nested(*a):
            quotarch._bridge_call(0)
        signal.signal(signal.SIGINT, nested)
        threading.Timer(0.1, kill).start()
        before = quotarch._bridge_stats()["started"]
        try:
            quotarch._bridge_call(20000)
        except BaseException as e:
            print(type(e).__name__, str(e).startswith("Cannot start a runtime from within a runtime."),
                  quotarch._bridge_stats()["started"] - before)
        """
    )
    assert out == ["3", "1", "raised", "True", "PanicException", "True", "1"]


def test_ctrl_c_does_not_interrupt_another_thread_or_the_snapshot_form():
    out = run_script(
        """
        res = []
        t = threading.Thread(target=lambda: res.append(quotarch._bridge_call(400, value=9)))
        t.start()
        time.sleep(0.05)
        timer = threading.Timer(0.1, _thread.interrupt_main)
        timer.start()
        try:
            timer.join()  # the interrupt is raised here once it was made, however late
            time.sleep(0.01)
        except KeyboardInterrupt:
            pass
        t.join()
        print(res[0])
        seen = []
        # The handler notes how many requests had ended when it ran: after the call, not in it.
        signal.signal(signal.SIGINT, lambda *a: seen.append(quotarch._bridge_stats()["finished"]))
        ended = quotarch._bridge_stats()["finished"]
        threading.Timer(0.1, _thread.interrupt_main).start()
        v = quotarch._bridge_call(400, value=4, form="snapshot")
        deadline = time.monotonic() + 60
        while not seen and time.monotonic() < deadline:  # the handler, if it has not run yet
            time.sleep(0.01)
        print(v, len(seen), seen[0] == ended + 1)
        """
    )
    assert out == ["9", "4", "1", "True"]


def test_snapshot_bound_cancels_the_request():
    before = _bridge_stats()
    with pytest.raises(RuntimeError, match=r"^snapshot endpoint exceeded 5 s upper bound$"):
        _bridge_call(8000, form="snapshot")
    after = _bridge_stats()
    assert after["cancelled"] == before["cancelled"] + 1
    assert after["alive"] == 0  # gone before the call returned


# --- async ------------------------------------------------------------------------------------


def test_async_without_a_running_loop_starts_nothing():
    before = _bridge_stats()["started"]
    with pytest.raises(RuntimeError, match="no running event loop"):
        _bridge_call_async(0)
    time.sleep(0.05)
    assert _bridge_stats()["started"] == before


@pytest.mark.parametrize(
    "kwargs, expect, text",
    [
        (dict(ms=0, value=11), 11, None),
        (dict(ms=20, error="timeout"), quotarch.TimeoutError, None),
        (dict(ms=0, convert_error="python"), ValueError, "conversion refused"),
        (dict(ms=0, convert_error="cpp"), RuntimeError, "convert closure panicked: bad conversion"),
        (
            dict(ms=0, convert_error="opaque"),
            RuntimeError,
            "convert closure panicked: convert closure panicked",
        ),
    ],
)
@pytest.mark.asyncio
async def test_async_outcomes(kwargs, expect, text):
    fut = _bridge_call_async(**kwargs)
    if isinstance(expect, int):
        assert await fut == expect
        return
    with pytest.raises(expect) as info:
        await fut
    if text is not None:
        assert str(info.value) == text


@pytest.mark.asyncio
async def test_async_cancel_in_flight_cancels_the_request():
    before = _bridge_stats()
    fut = _bridge_call_async(20000)
    await asettle(lambda s: s["started"] == before["started"] + 1, "request started")
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    await asettle(lambda s: s["cancelled"] == before["cancelled"] + 1 and s["alive"] == 0, "cancel")
    assert _bridge_stats()["converted"] == before["converted"]


@pytest.mark.asyncio
async def test_async_cancel_during_conversion_discards_the_result():
    loop = asyncio.get_running_loop()
    errors = []
    loop.set_exception_handler(lambda _l, ctx: errors.append(ctx))
    before, before_converting = _bridge_stats()["converted"], _bridge_stats()["converting"]
    fut = _bridge_call_async(0, value=1, convert_ms=300)
    await asettle(lambda s: s["converting"] == before_converting + 1, "conversion started")
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    await asettle(lambda s: s["converted"] == before + 1, "conversion ran to its end")
    await asyncio.sleep(0.05)  # a posted outcome would arrive now, and be skipped
    assert errors == []


def test_async_never_awaited_on_a_closed_loop():
    loop = asyncio.new_event_loop()

    async def start():
        return _bridge_call_async(100, value=2)

    fut = loop.run_until_complete(start())
    loop.close()
    before = _bridge_stats()["finished"]
    settle(lambda s: s["finished"] == before + 1, "request ended")
    time.sleep(0.1)  # the post to the closed loop is dropped
    assert not fut.done()
    assert _bridge_call(0, value=3) == 3


@pytest.mark.asyncio
async def test_many_awaitables_at_once():
    values = await asyncio.gather(*(_bridge_call_async(5, value=i) for i in range(100)))
    assert values == list(range(100))


def test_async_on_uvloop():
    uvloop = pytest.importorskip("uvloop")

    async def main():
        return await _bridge_call_async(10, value=8)

    assert uvloop.run(main()) == 8


# --- chunk hand-off ---------------------------------------------------------------------------


def stream(form, handler, chunks, **kw):
    if form == "blocking":
        return _bridge_stream(handler, chunks, form="blocking", **kw)
    return asyncio.run(_run_async(handler, chunks, kw))


async def _run_async(handler, chunks, kw):
    return await _bridge_stream(handler, chunks, form="async", **kw)


FORMS = ["blocking", "async"]


@pytest.mark.parametrize("form", FORMS)
def test_chunks_reach_the_handler_in_order(form):
    got = []
    assert stream(form, got.append, 0) is None
    assert got == []
    assert stream(form, got.append, 3, ms=5) is None
    assert got == [[0, 1], [10, 11], [20, 21]]


@pytest.mark.parametrize("form", FORMS)
def test_first_handler_exception_stops_deliveries_not_reading(form):
    calls = []
    boom = ValueError("chunk 3")

    def handler(chunk):
        calls.append(chunk)
        if len(calls) == 3:
            raise boom
        return "ignored"

    before = _bridge_stats()["chunks_read"]
    with pytest.raises(ValueError) as info:
        stream(form, handler, 5)
    assert info.value is boom
    assert len(calls) == 3
    assert _bridge_stats()["chunks_read"] == before + 5

    with pytest.raises(quotarch.TimeoutError):  # the request's own error wins
        stream(form, handler, 5, error="timeout")

    with pytest.raises(TypeError):  # not callable: fails at the first chunk
        stream(form, 42, 2)


@pytest.mark.parametrize("form", FORMS)
def test_handler_and_future_are_freed_afterwards(form):
    class Handler:
        def __call__(self, chunk):
            pass

    h = Handler()
    ref = weakref.ref(h)
    stream(form, h, 2)
    del h
    # The stream's last reference can be dropped on a runtime thread just after the call has
    # returned; such a release waits for the next bridge attach, which applies it.
    def freed():
        _bridge_call(0)
        gc.collect()
        return ref() is None

    assert wait_for(freed)


@pytest.mark.asyncio
async def test_stream_async_handler_runs_on_a_pool_thread_in_the_loop():
    loop = asyncio.get_running_loop()
    threads, inner = [], []

    def handler(chunk):
        threads.append(threading.get_ident())
        inner.append(_bridge_call_async(0, value=chunk[0]))  # the awaitable's own loop
        try:
            _bridge_call(0)  # a blocking entry from a flagged thread
        except BaseException as e:  # noqa: BLE001
            raise RuntimeError(str(e)) from None

    with pytest.raises(RuntimeError, match="^" + NESTED):
        await _bridge_stream(handler, 2, form="async")
    assert threads and threading.get_ident() not in threads
    assert [f.get_loop() for f in inner] == [loop]
    assert await inner[0] == 0


def test_stream_handler_runs_on_the_calling_thread_and_refuses_nesting():
    seen = []

    def handler(chunk):
        seen.append(threading.get_ident())
        _bridge_call(0)

    with pytest.raises(PANIC, match="^" + NESTED):
        _bridge_stream(handler, 3)
    assert seen == [threading.get_ident()]  # one delivery, then none


@pytest.mark.asyncio
async def test_stream_async_cancel_with_a_chunk_waiting():
    before = _bridge_stats()
    fut = _bridge_stream(lambda c: time.sleep(0.2), 50, ms=1, form="async")
    await asettle(lambda s: s["chunks_read"] >= before["chunks_read"] + 2, "a chunk waiting")
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    await asettle(lambda s: s["alive"] == 0 and s["started"] > before["started"], "stream gone")
    assert _bridge_stats()["chunks_read"] - before["chunks_read"] < 50


def test_stream_ctrl_c_with_a_chunk_waiting():
    out = run_script(
        """
        # The first interrupt may land inside the handler (kept, deliveries stop, the stream
        # is drained); the second one ends the drain.
        threading.Timer(scaled(0.2), _thread.interrupt_main).start()
        second = threading.Timer(scaled(0.4), _thread.interrupt_main)
        second.start()
        try:
            quotarch._bridge_stream(lambda c: None, 100000, ms=1)
        except KeyboardInterrupt as e:
            s = quotarch._bridge_stats()
            print("interrupted", s["alive"], s["chunks_read"] < 100000)
        try:
            second.join()  # raised by now: it lands here if the first interrupt ended the call
            time.sleep(0.1)
        except KeyboardInterrupt:
            pass
        """
    )
    assert out == ["interrupted", "0", "True"]
