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
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from flatfiles_stand_ins import flat_file_client, rss  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 500_000
DAY = "20240315"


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

    try:
        with flat_file_client(work / "day.raw", work) as client:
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
        for f in work.iterdir():
            f.unlink()
        work.rmdir()


if __name__ == "__main__":
    main()
