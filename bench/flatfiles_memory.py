"""Memory across a day of flat-file work, against the local stand-ins: the same generated OPTION
quote day (2M rows by default) pulled again and again in one process, each result dropped before
the next. What counts is that the next pull takes the memory the last one gave back, so the
resident size stays level; the growth over the start is printed after the first and after the
last round, with their ratio:

- 12 pulls to a CSV file (`flatfile_to_path`);
- 30 decoded pulls (`flat_files.option_quote`), each row list dropped;
- one row list converted 10 times to pandas, each frame dropped.

No allocator setting of the environment is needed for that; none is set here. A round is level
when the growth after the last is at most 1.5x that after the first, or within 8 MiB of it: the
heaps of the pool threads that a round's small allocations happen to land on are each touched
once, and that once does not grow with the rounds.

    .venv/bin/python bench/flatfiles_memory.py [rows] [decoded rounds] [csv rounds] [pandas rounds]
"""

import gc
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from flatfiles_stand_ins import flat_file_client, rss  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
DECODED = int(sys.argv[2]) if len(sys.argv) > 2 else 30
CSV = int(sys.argv[3]) if len(sys.argv) > 3 else 12
PANDAS = int(sys.argv[4]) if len(sys.argv) > 4 else 10
DAY = "20240315"
MIB = 1024 * 1024


def rounds(what, n, step):
    """Runs `step` n times, the garbage collected after each; prints the growth over the start
    after the first and the last round. Returns whether it stayed level."""
    gc.collect()
    base = rss()
    grown = []
    took = []
    for _ in range(n):
        t = time.perf_counter()
        step()
        took.append(time.perf_counter() - t)
        gc.collect()
        grown.append(rss() - base)
    first, last = grown[0], grown[-1]
    ratio = last / first if first > 0 else float("inf") if last > 0 else 1.0
    level = last <= max(1.5 * first, first + 8 * MIB)
    middle = " ".join(f"{g / MIB:.0f}" for g in grown[1:-1])
    print(f"{what:<24} RSS growth after the first {first / MIB:7.1f} MiB, after the last ({n}) "
          f"{last / MIB:7.1f} MiB: {ratio:5.2f}x, {'level' if level else 'NOT LEVEL'}  "
          f"(fastest round {min(took):.2f} s; between, MiB: {middle})")
    return level


def main():
    import pandas  # noqa: F401  (imported before the first round, so that it is not counted)
    import pyarrow  # noqa: F401
    from flatfiles import blob as blobs

    work = Path(tempfile.mkdtemp(prefix="bench-flatfiles-memory-"))
    contracts = 1000
    spec = blobs.generate({"sec": "OPTION", "kind": "quote", "contracts": contracts,
                           "rows": ROWS // contracts, "seed": 5})
    data = blobs.build(spec)
    del spec
    (work / "day.raw").write_bytes(data)
    blob_mib = len(data) / MIB
    del data

    levels = []
    try:
        with flat_file_client(work / "day.raw", work) as client:
            ns = client.flat_files
            print(f"{ROWS} rows a day, blob {blob_mib:.1f} MiB; growth over the RSS before the first round")

            def decoded():
                rows = ns.option_quote(DAY)
                assert len(rows) == ROWS, len(rows)
                del rows

            def to_csv():
                client.flatfile_to_path("OPTION", "QUOTE", DAY, str(work / "day.csv"))

            # The CSV pulls first: a round that only takes back what an earlier one left would
            # show no growth of its own.
            levels.append(rounds("pull to CSV", CSV, to_csv))
            levels.append(rounds("decoded pull", DECODED, decoded))
            rows = ns.option_quote(DAY)

            def pandas_frame():
                df = rows.to_pandas()
                assert len(df) == ROWS
                del df

            levels.append(rounds("row list to pandas", PANDAS, pandas_frame))
            del rows
    finally:
        for f in work.iterdir():
            f.unlink()
        work.rmdir()
    if not all(levels):
        print("memory did NOT stay level")
        sys.exit(1)


if __name__ == "__main__":
    main()
