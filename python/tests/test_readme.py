"""Every ```python block of README.md runs, in order and in one namespace, against the stand-ins
of the login, historical, streaming and flat-file services, with their settings in the
environment (the way a user's environment points `Config.production()` at the vendor). The
blocks run in a fresh working folder that holds what the README's blocks read: `capture/*.bin`,
the recorded answer of one historical call. The flat-file stand-in serves a small generated day.
"""

import os
import re

import pytest

from peers import REPO, StandIns

BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def blocks():
    text = (REPO / "README.md").read_text()
    return [(text.count("\n", 0, m.start()) + 2, m.group(1)) for m in BLOCK.finditer(text)]


@pytest.fixture
def stand_ins(monkeypatch, tmp_path):
    from hadrim import server

    with StandIns(lifetime=120) as s:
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


def test_readme_blocks_run(stand_ins, capsys):
    found = blocks()
    assert len(found) > 1, "README.md has no python blocks"
    namespace = {"__name__": "readme"}
    for line, code in found:
        try:
            exec(compile(code, f"README.md:{line}", "exec"), namespace)
        except BaseException as e:
            pytest.fail(f"the README block at line {line} failed: {e!r}\n{code}")
    # The replay block decodes the capture to the rows it holds; the flat file was written; the
    # errors block met the refusal of its malformed date, not some other failure.
    assert len(namespace["replayed"]) == 10
    assert "must be exactly 8 digits (YYYYMMDD), got: '2024-01-02'" in capsys.readouterr().out
    assert os.path.getsize("option_quotes.csv") > 0
