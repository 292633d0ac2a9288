"""Flat-file rows in Python, against the local stand-ins: one generated OPTION quote day pulled
through `flat_files`, then converted. One run, ratios only (below 1 means the first is faster):

- the decoded pull (`option_quote`, rows into a `FlatFileRowList`) against the to-path pull of
  the same day into CSV (`flatfile_to_path`): same download, decoded to memory instead of a file;
- `to_arrow`, `to_pandas`, `to_polars` against building the same frame from the dicts of
  `to_list()` (`pyarrow.Table.from_pylist`, `pandas.DataFrame.from_records`, `polars.DataFrame`);
- `to_list` against `pyarrow.Table.to_pylist` of the same table;
- the row list's memory (RSS growth while it lives) per row, against the blob's bytes per row.

    .venv/bin/python bench/flatfiles_rows.py [rows]
"""

import gc
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "tests"))

from peers import PeerProcess  # noqa: E402

import quotarch  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 500_000
KEY = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f"
DAY = "20240315"


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def best(f, n=3):
    t = float("inf")
    out = None
    for _ in range(n):
        start = time.perf_counter()
        out = f()
        t = min(t, time.perf_counter() - start)
    return t, out


def main():
    import pandas as pd
    import polars as pl
    import pyarrow as pa
    from flatfiles import blob as blobs

    work = Path(tempfile.mkdtemp(prefix="bench-flatfiles-"))
    spec = blobs.generate({"sec": "OPTION", "kind": "quote", "contracts": 100, "rows": ROWS // 100, "seed": 3})
    data = blobs.build(spec)
    (work / "day.raw").write_bytes(data)

    galdor = PeerProcess("galdor/server.py", "--access-key", KEY)
    hadrim = PeerProcess("hadrim/server.py", "--tls")
    flat = PeerProcess("flatfiles/server.py")
    try:
        flat.command("serve_file", path=str(work / "day.raw"))
        os.environ.update(SSL_CERT_FILE=str(galdor.ca), VANTREL_GALDOR_ACCESS_KEY=KEY,
                          VANTREL_HADRIM_CA_FILE=str(hadrim.ca), TMPDIR=str(work),
                          VANTREL_FLATFILES_PIN=f"localhost={flat.info['spki_sha256']}",
                          VANTREL_FLATFILES_ENDPOINTS=f"localhost:{flat.port}")
        c = quotarch.Config.production()
        c.galdor_url = f"https://localhost:{galdor.port}/identity/terminal/auth_user"
        c.hadrim_host, c.hadrim_port = "localhost", hadrim.port
        client = quotarch.QuotarchClient(quotarch.Credentials("user@example.com", "secret"), c)
        ns = client.flat_files

        gc.collect()
        before = rss()
        t_pull, rows = best(lambda: ns.option_quote(DAY), 1)
        held = rss() - before
        n = len(rows)
        t_csv, _ = best(lambda: client.flatfile_to_path("OPTION", "QUOTE", DAY, str(work / "day.csv")), 1)
        t_pull, rows = best(lambda: ns.option_quote(DAY))
        t_csv, _ = best(lambda: client.flatfile_to_path("OPTION", "QUOTE", DAY, str(work / "day.csv")))

        t_list, listed = best(rows.to_list)
        t_arrow, table = best(rows.to_arrow)
        t_pylist, _ = best(table.to_pylist, 1)
        t_from_pylist, _ = best(lambda: pa.Table.from_pylist(listed), 1)
        t_pandas, _ = best(rows.to_pandas)
        t_from_records, _ = best(lambda: pd.DataFrame.from_records(listed), 1)
        t_polars, _ = best(rows.to_polars)
        t_pl_dicts, _ = best(lambda: pl.DataFrame(listed), 1)

        print(f"{n} rows, blob {len(data) / n:.1f} bytes/row")
        print(f"decoded pull ÷ CSV to-path pull:            {t_pull / t_csv:6.3f}  "
              f"({n / t_pull / 1e6:.2f} M rows/s)")
        print(f"to_arrow ÷ Table.from_pylist(to_list()):    {t_arrow / t_from_pylist:6.3f}")
        print(f"to_pandas ÷ DataFrame.from_records(dicts):  {t_pandas / t_from_records:6.3f}")
        print(f"to_polars ÷ polars.DataFrame(dicts):        {t_polars / t_pl_dicts:6.3f}")
        print(f"to_list ÷ Table.to_pylist:                  {t_list / t_pylist:6.3f}")
        print(f"row list memory ÷ blob size:                {held / len(data):6.2f}  "
              f"({held / n:.0f} bytes/row)")
    finally:
        for p in (flat, hadrim, galdor):
            p.stop()
        for f in work.iterdir():
            f.unlink()
        work.rmdir()


if __name__ == "__main__":
    main()
