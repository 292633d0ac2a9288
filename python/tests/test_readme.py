"""Every ```python block of README.md runs, in order and in one namespace, against the stand-ins
of the login, historical, streaming and flat-file services (in their "market" mode, as
`make demo` has them), with their settings in the environment (the way a user's environment
points `Config.production()` at the vendor). The blocks run in a fresh working folder that holds
what the README's blocks read: `capture/*.bin`, the recorded answer of one historical call. The
flat-file stand-in serves a small generated day.

They run twice: each block whole, as a script runs it, and each block pasted line by line into a
plain interactive console (`code.InteractiveConsole`, what `python3` with no arguments reads), so
that every block pastes into a REPL as it stands: a compound statement needs a blank line after
it there.
"""

import code
import os
import re
import traceback

import pytest

from peers import REPO, StandIns

BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def blocks():
    text = (REPO / "README.md").read_text()
    return [(text.count("\n", 0, m.start()) + 2, m.group(1)) for m in BLOCK.finditer(text)]


@pytest.fixture
def stand_ins(monkeypatch, tmp_path):
    from hadrim import server

    with StandIns(lifetime=120, market=1) as s:
        for k, v in s.env.items():
            monkeypatch.setenv(k, v)
        s.flatfiles.command("blob", spec={"generate": {"sec": "OPTION", "kind": "quote",
                                                       "contracts": 2, "rows": 3, "seed": 1}})
        (tmp_path / "capture").mkdir()
        chunks = server.built_messages("GetOptionHistoryQuote", {"rows": 10, "chunk_rows": 4})
        for i, chunk in enumerate(chunks):
            (tmp_path / "capture" / f"{i:04}.bin").write_bytes(chunk)
        monkeypatch.chdir(tmp_path)
        yield s


class Console(code.InteractiveConsole):
    """A REPL that a README block is pasted into: it runs what it compiles, and records a syntax
    error or a raised exception instead of printing it."""

    def __init__(self, namespace: dict):
        super().__init__(namespace)
        self.failures: list[str] = []

    def runcode(self, compiled):
        try:
            exec(compiled, self.locals)
        except BaseException:  # noqa: BLE001 - the REPL would print it and read on
            self.failures.append(traceback.format_exc())

    def showsyntaxerror(self, filename=None, **_):
        self.failures.append(traceback.format_exc())


def run_as_script(found, namespace):
    for line, block in found:
        try:
            exec(compile(block, f"README.md:{line}", "exec"), namespace)
        except BaseException as e:
            pytest.fail(f"the README block at line {line} failed: {e!r}\n{block}")


def paste_into_repl(found, namespace):
    console = Console(namespace)
    for line, block in found:
        waiting = False
        for text in block.splitlines():
            waiting = console.push(text)
        if console.failures:
            pytest.fail(f"the README block at line {line}, pasted into a REPL, failed:\n"
                        f"{console.failures[0]}\n{block}")
        assert not waiting, (f"the README block at line {line} leaves the REPL waiting for more "
                             f"input (no blank line after its last indented block):\n{block}")


@pytest.mark.parametrize("run", [run_as_script, paste_into_repl], ids=["script", "repl"])
def test_readme_blocks_run(stand_ins, capsys, run):
    found = blocks()
    assert len(found) > 1, "README.md has no python blocks"
    namespace = {"__name__": "readme"}
    run(found, namespace)
    # The replay block decodes the capture to the rows it holds; the flat file was written; the
    # errors block met the refusal of its malformed date, not some other failure.
    assert len(namespace["replayed"]) == 10
    out = capsys.readouterr().out
    assert "must be exactly 8 digits (YYYYMMDD), got: '2024-01-02'" in out
    assert os.path.getsize("option_quotes.csv") > 0
