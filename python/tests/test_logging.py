"""Core log events reach Python's `logging` under the logger named by their target."""

import _thread
import logging
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quotarch
from waiting import scaled, wait_for


def records_of(caplog, name):
    return [r for r in caplog.records if r.name == name]


@pytest.mark.parametrize("thread", ["caller", "native"])
def test_event_reaches_its_logger_with_level_and_text(caplog, thread):
    caplog.set_level(logging.INFO, logger="quotarch.hadrim.client")
    quotarch._emit_log(
        "INFO", "quotarch::hadrim::client", "connected", [("channels", 4), ("host", "h")], thread=thread
    )
    [rec] = records_of(caplog, "quotarch.hadrim.client")
    assert rec.levelno == 20
    assert rec.getMessage() == 'connected channels=4 host="h"'
    assert rec.args == ()


@pytest.mark.parametrize(
    "level, number", [("TRACE", 5), ("DEBUG", 10), ("INFO", 20), ("WARN", 30), ("ERROR", 40)]
)
def test_level_numbers(caplog, level, number):
    caplog.set_level(1, logger="quotarch.levels")
    quotarch._emit_log(level, "quotarch::levels", "m")
    [rec] = records_of(caplog, "quotarch.levels")
    assert rec.levelno == number


def test_trace_needs_a_logger_level_of_5_or_lower(caplog):
    caplog.set_level(logging.DEBUG, logger="quotarch.trace")
    quotarch._emit_log("TRACE", "quotarch::trace", "hidden")
    assert records_of(caplog, "quotarch.trace") == []
    caplog.set_level(5, logger="quotarch.trace")
    quotarch._emit_log("TRACE", "quotarch::trace", "shown")
    assert [r.getMessage() for r in records_of(caplog, "quotarch.trace")] == ["shown"]


def test_disabled_level_is_not_logged(caplog, monkeypatch):
    logger = logging.getLogger("quotarch.quiet")
    caplog.set_level(logging.WARNING, logger="quotarch.quiet")
    calls = []
    monkeypatch.setattr(logger, "log", lambda *a, **k: calls.append(a))
    quotarch._emit_log("INFO", "quotarch::quiet", "below")
    assert calls == []
    quotarch._emit_log("WARN", "quotarch::quiet", "above")
    assert calls == [(30, "above")]


def test_a_refused_level_is_not_asked_again_until_the_configuration_changes(caplog, monkeypatch):
    # A disabled level on a hot path (a debug event per frame of the live stream) costs no trip
    # into Python after the first; setting a level shows the next event at once.
    logger = logging.getLogger("quotarch.hot")
    caplog.set_level(logging.INFO, logger="quotarch.hot")
    asked = []
    original = logger.isEnabledFor
    monkeypatch.setattr(logger, "isEnabledFor", lambda level: asked.append(level) or original(level))
    start = time.monotonic()
    for _ in range(5):  # back to back: a refusal is trusted for a second at most
        quotarch._emit_log("DEBUG", "quotarch::hot", "hidden")
    elapsed = time.monotonic() - start
    # One ask, and one more for each second the loop was held off its core.
    assert asked[:1] == [10] and len(asked) <= 1 + int(elapsed)
    caplog.set_level(logging.DEBUG, logger="quotarch.hot")
    quotarch._emit_log("DEBUG", "quotarch::hot", "shown")
    logging.disable(logging.DEBUG)
    try:
        quotarch._emit_log("DEBUG", "quotarch::hot", "disabled")
    finally:
        logging.disable(logging.NOTSET)
    quotarch._emit_log("DEBUG", "quotarch::hot", "shown again")
    assert [r.getMessage() for r in records_of(caplog, "quotarch.hot")] == ["shown", "shown again"]


def test_a_level_assigned_directly_waits_for_a_cache_clear_as_in_python(caplog, monkeypatch):
    # `level` assigned without setLevel: Python's logging keeps the logger's cached refusal, so
    # the event stays hidden even once the module asks again, as Python's own calls stay; the
    # next cache clear (a setLevel anywhere) shows it. `disabled` set back to False is not
    # cached by Python: the module shows events again once its own memory of the refusal ends.
    logger = logging.getLogger("quotarch.assigned")
    caplog.set_level(logging.DEBUG, logger="quotarch.assigned")  # the handler takes DEBUG
    logger.setLevel(logging.INFO)
    asked = []
    original = logger.isEnabledFor
    monkeypatch.setattr(logger, "isEnabledFor", lambda level: asked.append(level) or original(level))
    quotarch._emit_log("DEBUG", "quotarch::assigned", "hidden")
    logger.level = logging.DEBUG
    assert wait_for(lambda: quotarch._emit_log("DEBUG", "quotarch::assigned", "hidden") or len(asked) >= 2)
    logger.debug("hidden")
    assert records_of(caplog, "quotarch.assigned") == []
    logging.getLogger("quotarch.elsewhere").setLevel(logging.WARNING)
    quotarch._emit_log("DEBUG", "quotarch::assigned", "shown")
    assert [r.getMessage() for r in records_of(caplog, "quotarch.assigned")] == ["shown"]

    caplog.clear()
    logger.disabled = True
    quotarch._emit_log("INFO", "quotarch::assigned", "while disabled")
    assert records_of(caplog, "quotarch.assigned") == []
    logger.disabled = False
    assert wait_for(lambda: quotarch._emit_log("INFO", "quotarch::assigned", "again")
                    or records_of(caplog, "quotarch.assigned"))
    assert {r.getMessage() for r in records_of(caplog, "quotarch.assigned")} == {"again"}


def test_text_is_never_used_as_a_format_string(caplog):
    caplog.set_level(logging.INFO, logger="quotarch.pct")
    quotarch._emit_log("INFO", "quotarch::pct", "50% done %s %(x)d", [("p", "%d"), ("r", 1.5), ("b", True)])
    [rec] = records_of(caplog, "quotarch.pct")
    assert rec.getMessage() == '50% done %s %(x)d p="%d" r=1.5 b=true'


def test_texts_are_quoted_with_escapes_and_unicode_kept(caplog):
    caplog.set_level(logging.INFO, logger="quotarch.esc")
    quotarch._emit_log("INFO", "quotarch::esc", "", [("s", 'a"b\\c\nd'), ("u", "café")])
    [rec] = records_of(caplog, "quotarch.esc")
    assert rec.getMessage() == ' s="a\\"b\\\\c\\nd" u="café"'


def test_target_without_separator_is_used_unchanged(caplog):
    caplog.set_level(logging.INFO, logger="h2")
    quotarch._emit_log("INFO", "h2", "frame")
    assert [r.getMessage() for r in records_of(caplog, "h2")] == ["frame"]


def test_failing_logger_leaves_the_caller_unaffected(caplog, monkeypatch):
    logger = logging.getLogger("quotarch.broken")
    caplog.set_level(logging.INFO, logger="quotarch.broken")

    def boom(*args, **kwargs):
        raise RuntimeError("handler failed")

    monkeypatch.setattr(logger, "log", boom)
    quotarch._emit_log("INFO", "quotarch::broken", "lost")  # raises nothing
    quotarch._emit_log("INFO", "quotarch::broken", "lost", thread="native")
    monkeypatch.undo()
    caplog.set_level(logging.INFO, logger="quotarch.broken")
    quotarch._emit_log("INFO", "quotarch::broken", "next")
    assert [r.getMessage() for r in records_of(caplog, "quotarch.broken")] == ["next"]


def test_failing_is_enabled_for_is_swallowed(caplog, monkeypatch):
    logger = logging.getLogger("quotarch.badcheck")

    class NotABool:
        def __bool__(self):
            raise ValueError("no truth")

    monkeypatch.setattr(logger, "isEnabledFor", lambda level: NotABool())
    quotarch._emit_log("ERROR", "quotarch::badcheck", "lost")
    monkeypatch.undo()
    caplog.set_level(logging.INFO, logger="quotarch.badcheck")
    quotarch._emit_log("INFO", "quotarch::badcheck", "next")
    assert [r.getMessage() for r in records_of(caplog, "quotarch.badcheck")] == ["next"]


def test_a_ctrl_c_during_a_delivery_is_raised_after_it(default_sigint):
    # Ctrl-C while records go to a handler on the calling thread: the handler's KeyboardInterrupt
    # is not swallowed with what the delivery contains, but raised once the call is back in
    # Python; the records after it still go out.
    got = []

    class Keep(logging.Handler):
        def emit(self, record):
            got.append(record.getMessage())

    logger = logging.getLogger("quotarch.kept")
    keep = Keep()
    logger.addHandler(keep)
    logger.setLevel(logging.INFO)
    logger.propagate = False
    timer = threading.Timer(0.3, _thread.interrupt_main)
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            quotarch._emit_log("INFO", "quotarch::kept", "record", thread="caller", repeat=800)
    finally:
        timer.cancel()
        logger.removeHandler(keep)
        logger.propagate = True
    assert len(got) >= 799


def test_events_while_the_interpreter_shuts_down_are_dropped():
    # Native threads keep logging while the interpreter exits under them.
    script = textwrap.dedent(
        """
        import logging, sys
        logging.basicConfig(level=logging.INFO, stream=sys.stdout)
        import quotarch
        for _ in range(4):
            quotarch._emit_log("INFO", "quotarch::late", "tick", thread="detached", repeat=100000)
        quotarch._emit_log("INFO", "quotarch::late", "started")
        """
    )
    for _ in range(10):
        proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=scaled(60))
        assert proc.returncode == 0, proc.stderr
        assert "INFO:quotarch.late:started" in proc.stdout
        assert "Traceback" not in proc.stderr


def test_nothing_is_printed_until_the_application_configures_logging():
    """A NullHandler on each top-level logger of ours: with no logging configured, warnings and
    errors of the library (any thread) stay off stderr, where Python's last-resort handler would
    put them; once the application calls basicConfig, they reach its handler."""
    program = textwrap.dedent("""
        import logging, quotarch
        for target in ("quotarch::grpc::channel", "flatfiles"):
            for thread in ("caller", "native"):
                quotarch._emit_log("WARN", target, "unconfigured", [], thread=thread)
                quotarch._emit_log("ERROR", target, "unconfigured", [], thread=thread)
        print("ran", flush=True)
        logging.basicConfig(format="%(name)s %(levelname)s %(message)s")
        quotarch._emit_log("WARN", "quotarch::grpc::channel", "configured", [])
    """)
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "ran\n"
    assert run.stderr == "quotarch.grpc.channel WARNING configured\n"
