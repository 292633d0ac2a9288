"""Every ```python block of README.md runs, in order and in one namespace, against the stand-ins
of the login, historical, streaming and flat-file services (in their "market" mode, as
`make demo` has them), with their settings in the environment (the way a user's environment
points `Config.production()` at the vendor). The blocks run in a fresh working folder that holds
what the README's blocks read: `capture/*.bin`, the recorded answer of one historical call. The
flat-file stand-in serves a small generated day. Both are made by testing/peers/tour.py, the
command that starts the stand-ins for a reader.

They run three times: each block whole, as a script runs it; each block pasted line by line into
a plain interactive console (`code.InteractiveConsole`, what `python3` with no arguments reads),
so that every block pastes into a REPL as it stands: a compound statement needs a blank line
after it there; and as a reader runs them, in a shell that sourced what `make stand-ins` printed.
"""

import code
import os
import re
import shlex
import signal
import subprocess
import sys
import traceback
import types
from pathlib import Path

import pytest

import tour
from peers import REPO, StandIns
from waiting import scaled

BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def blocks():
    text = (REPO / "README.md").read_text()
    return [(text.count("\n", 0, m.start()) + 2, m.group(1)) for m in BLOCK.finditer(text)]


@pytest.fixture
def stand_ins(monkeypatch, tmp_path):
    with StandIns(market=tour.MARKET_SEED, play=tour.LIVE_TICKS) as s:
        for k, v in s.env.items():
            monkeypatch.setenv(k, v)
        tour.prepare(s, tmp_path)
        monkeypatch.chdir(tmp_path)
        yield s


@pytest.fixture
def namespace(monkeypatch):
    """The blocks' globals: a module's, found under its name as a script's `__main__` is, so that
    the functions a block defines pickle by name (to the workers of a process pool)."""
    module = types.ModuleType("readme")
    monkeypatch.setitem(sys.modules, "readme", module)
    return module.__dict__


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
def test_readme_blocks_run(stand_ins, capsys, namespace, run):
    found = blocks()
    assert len(found) > 1, "README.md has no python blocks"
    run(found, namespace)
    # The replay block decodes the capture to the rows it holds; the flat file was written; the
    # errors block met the refusal of its malformed date, not some other failure; the workers of
    # the processes block each fetched their bars.
    assert len(namespace["replayed"]) == 10
    out = capsys.readouterr().out
    assert "must be exactly 8 digits (YYYYMMDD), got: '2024-01-02'" in out
    assert "no data: gRPC status NotFound: " in out
    # The live block's three quotes of its option, from the streaming stand-in.
    assert len(re.findall(r"^SPY \d+\.\d+ \d+\.\d+ \d+ \d+$", out, re.M)) == tour.LIVE_TICKS, out
    assert os.path.getsize("option_quotes.csv") > 0
    assert len(namespace["tables"]) == 2 and all(t.num_rows > 0 for t in namespace["tables"])


def test_the_streaming_example_counts_each_row_once_across_a_retry(stand_ins, capsys, namespace):
    """The README's `stream(handler)` example, its stream cut by a transient failure after two
    chunks: the retry hands those chunks over again, and the example still prints as many rows as
    `list()` gave (a sum of chunk sizes would count the failed attempt's two chunks twice)."""
    found = blocks()
    upto = next(i for i, (_, block) in enumerate(found) if ".stream(" in block)
    plan = {"chunk_rows": 25}
    stand_ins.hadrim.command("script", script={"methods": {"GetOptionHistoryTrade": [
        plan, {**plan, "status": {"code": "UNAVAILABLE", "after": 2}}, plan]}})
    run_as_script(found[:upto], namespace)
    capsys.readouterr()
    run_as_script(found[upto:upto + 1], namespace)
    listed, streamed = capsys.readouterr().out.split()[-2:]
    calls = [c for c in stand_ins.hadrim.command("calls") if c["method"] == "GetOptionHistoryTrade"]
    assert len(calls) == 3, "the stream was not retried"
    assert int(listed) > 0 and streamed == listed


def test_the_stand_ins_command_runs_the_tour(tmp_path):
    """`python -m testing.peers.tour` as a reader runs it: its printed lines sourced into a shell,
    the README's blocks run there as one script, then Ctrl-C stops it and removes its folder."""
    env_file, script = tmp_path / "stand-ins.sh", tmp_path / "tour.py"
    script.write_text("\n\n".join(block for _, block in blocks()))
    # Its stderr (and the stand-ins', which share it) to a file: a pipe read only at the end
    # could fill up and stall them.
    errors = (tmp_path / "stand-ins.err").open("w+")
    proc = subprocess.Popen([sys.executable, "-m", "testing.peers.tour"],
                            cwd=REPO, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=errors, text=True)
    folder = None
    try:
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if line.startswith(tour.LAST_LINE):
                break
        assert lines and lines[-1].startswith(tour.LAST_LINE), "".join(lines)
        env_file.write_text("".join(lines))
        folder = Path(next(shlex.split(line)[1] for line in lines if line.startswith("cd ")))
        command = f"source {shlex.quote(str(env_file))} && " \
                  f"{shlex.quote(sys.executable)} {shlex.quote(str(script))}"
        ran = subprocess.run(["bash", "-c", command], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=scaled(300),
                             env={k: v for k, v in os.environ.items()
                                  if not k.startswith("VANTREL_")})
        assert ran.returncode == 0, ran.stderr
        # The replay block found the capture; the errors block met its malformed date; the
        # flat file went into the folder.
        out = ran.stdout.splitlines()
        assert "10" in out
        assert any("must be exactly 8 digits (YYYYMMDD), got: '2024-01-02'" in line for line in out)
        assert any(line.startswith("no data: gRPC status NotFound: ") for line in out)
        assert sum(bool(re.fullmatch(r"SPY \d+\.\d+ \d+\.\d+ \d+ \d+", line))
                   for line in out) == tour.LIVE_TICKS, out
        assert (folder / "option_quotes.csv").stat().st_size > 0
    finally:
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=scaled(60))
        errors.seek(0)
        err = errors.read()
        errors.close()
    assert proc.returncode == 0, err
    assert not folder.exists()
