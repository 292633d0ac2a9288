"""Typed tick lists and their columnar conversions beside the same frames built in Python.

One run, ratios only (quotarch / baseline: below 1 means the module is faster or smaller):
- memory: the RSS growth of a list decoded from a recording (the historical stand-in's chunks,
  repeated) per record against sizeof(record), beside the same ticks as a Python list of tick
  objects;
- to_arrow / to_pandas / to_polars against `Table.from_pylist`, `DataFrame.from_records` and
  `polars.DataFrame` over the list's tick objects turned into dicts, and against one copy of the
  record bytes (`bytearray` of n * sizeof bytes, the floor of any conversion);
- pyarrow's own allocation during `to_arrow` (our buffers are handed over, so it stays 0), and
  per Arrow type how many columns polars shares with the Arrow table (numeric ones, while it
  rewrites Utf8 into its own layout);
- a recorded quote answer (the historical stand-in's zstd chunks): `decode_response_bytes` +
  `to_pandas` against zstandard + protobuf + pandas in Python on the same chunks;
- small answers: the RSS growth of many decoded one-row lists per list against their records,
  and iterating them against indexing them.

The lines marked `target` print the figure, its baseline from the same run and the target
(medians of R runs where they are timed).

    .venv/bin/python bench/tick_lists_arrow.py [quote_ticks] [greeks_ticks] [replay_rows]
"""

import gc
import os
import statistics
import sys
import time
from pathlib import Path

import pandas as pd
import polars as pl
import pyarrow as pa

import quotarch

N_QUOTE = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000_000
N_GREEKS = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
N_REPLAY = int(sys.argv[3]) if len(sys.argv) > 3 else 200_000
RECORD_BYTES = {'QuoteTick': 128, 'GreeksAllTick': 256}  # 64-byte aligned records


def rss_bytes():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * 4096


def median_time(fn, repeat=5):
    """The median of `repeat` timed runs (the machine may be shared), the result dropped each time."""
    times = []
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
        del out
    return statistics.median(times)


def target(what, figure, unit, baseline_name, baseline, limit):
    """One line: the figure, its baseline from this run, their ratio and the target ratio."""
    ratio = figure / baseline
    verdict = 'met' if ratio <= limit else 'NOT met'
    print(f'  target {what}: {figure:.1f} {unit} / {baseline_name} {baseline:.1f} {unit} = '
          f'{ratio:.3f} (target <= {limit}: {verdict})')


def timed(fn, repeat=3):
    best = float('inf')
    out = None
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


ENDPOINT = {'QuoteTick': 'stock_history_quote', 'GreeksAllTick': 'option_history_greeks_all'}
BLOCK = 50_000  # rows of the recording, repeated up to n


def recording(endpoint, rows):
    """The historical stand-in's own answer of `rows` rows (zstd chunks of 10,000 rows)."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / 'testing' / 'peers'))
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / 'core' / 'endpoints'))
    import model
    from hadrim import server

    table = model.load(Path(__file__).resolve().parents[1] / 'core' / 'endpoints' / 'endpoints.toml')
    method = next(e.method for e in table.endpoints if e.name == endpoint)
    return server.built_messages(method, {'rows': rows, 'chunk_rows': 10_000})


def make_list(name, n):
    """n records of a recording (its chunks repeated), decoded into a list; its RSS growth."""
    block = min(n, BLOCK)
    chunks = recording(ENDPOINT[name], block) * (n // block)
    gc.collect()
    before = rss_bytes()
    lst = quotarch.decode_response_bytes(ENDPOINT[name], chunks)
    grown = rss_bytes() - before
    assert type(lst).__name__ == name + 'List' and len(lst) == block * (n // block)
    return lst, grown


def report(name, n):
    lst, list_rss = make_list(name, n)
    rec = RECORD_BYTES[name]
    print(f'== {name}: {n} ticks')
    print(f'  list bytes / (n x sizeof record)      {list_rss / (n * rec):8.3f}')

    before = rss_bytes()
    objs = lst.to_list()
    objs_rss = rss_bytes() - before
    del objs
    gc.collect()
    print(f'  to_list() objects bytes / list bytes   {objs_rss / max(list_rss, 1):8.3f}')

    pa_before = pa.total_allocated_bytes()
    t_arrow, table = timed(lst.to_arrow)
    print(f'  to_arrow().nbytes / list bytes         {table.nbytes / max(list_rss, 1):8.3f}')
    print(f'  pyarrow allocation during to_arrow     {pa.total_allocated_bytes() - pa_before:8d} bytes')

    blob = b'\x01' * (n * rec)
    t_memcpy, _ = timed(lambda: bytearray(blob))
    dicts = [{k: getattr(t, k) for k in table.column_names} for t in lst.to_list()[:min(n, 200_000)]]
    scale = n / len(dicts)
    t_from_pylist, _ = timed(lambda: pa.Table.from_pylist(dicts), repeat=1)
    t_pandas, _ = timed(lst.to_pandas)
    t_from_records, _ = timed(lambda: pd.DataFrame.from_records(dicts), repeat=1)
    t_polars, frame = timed(lst.to_polars)
    t_pl_dicts, _ = timed(lambda: pl.DataFrame(dicts), repeat=1)
    print(f'  to_arrow  / Table.from_pylist          {t_arrow / (t_from_pylist * scale):8.4f}')
    print(f'  to_pandas / DataFrame.from_records     {t_pandas / (t_from_records * scale):8.4f}')
    print(f'  to_polars / polars.DataFrame(dicts)    {t_polars / (t_pl_dicts * scale):8.4f}')
    print(f'  to_arrow  / one copy of the records    {t_arrow / t_memcpy:8.3f}')

    # The memory floor: each conversion against one copy of the records into fresh
    # (zero-filled) pages, medians of runs taken in turn so that load on the machine falls on
    # both alike; and to_pandas against to_arrow.
    runs = {'copy': [], 'to_arrow': [], 'to_pandas': [], 'to_polars': []}
    fns = {'copy': lambda: bytearray(blob), 'to_arrow': lst.to_arrow, 'to_pandas': lst.to_pandas,
           'to_polars': lst.to_polars}
    for _ in range(7):
        for key, fn in fns.items():
            runs[key].append(median_time(fn, repeat=1))
    med = {key: statistics.median(v) * 1e3 for key, v in runs.items()}
    for key in ('to_arrow', 'to_pandas', 'to_polars'):
        target(f'{key} against one copy of the records', med[key], 'ms',
               'one copy', med['copy'], 0.6)
    target('to_pandas against to_arrow', med['to_pandas'], 'ms', 'to_arrow', med['to_arrow'], 1.2)
    gc.collect()
    pa_before = pa.total_allocated_bytes()
    again = lst.to_arrow()
    grown = pa.total_allocated_bytes() - pa_before
    del again
    print(f'  target pyarrow allocation during to_arrow: {grown} bytes (target 0: '
          f'{"met" if grown == 0 else "NOT met"})')

    # to_polars hands a fresh to_arrow() table to polars.from_arrow; the same step on `table`
    # shows which of its buffers polars keeps (read back through polars' own Arrow export).
    back = pl.from_arrow(table).to_arrow()
    by_type = {}
    for col in table.column_names:
        ours = table.column(col).chunks[0].buffers()[-1].address  # the values (Utf8: the bytes)
        theirs = {b.address for c in back.column(col).chunks for b in c.buffers() if b is not None}
        key = str(table.schema.field(col).type)
        shared, total = by_type.get(key, (0, 0))
        by_type[key] = (shared + (ours in theirs), total + 1)
    print('  columns polars shares, per type       ',
          ', '.join(f'{k} {a}/{b}' for k, (a, b) in sorted(by_type.items())))


def python_decode(chunks, pb2, zstandard):
    """The same answer read in Python: each chunk parsed, decompressed and its table parsed, the
    cells turned into columns by header (prices scaled), then one DataFrame."""
    dctx = zstandard.ZstdDecompressor()
    headers, columns = None, None
    for body in chunks:
        msg = pb2.ResponseData.FromString(body)
        table = pb2.DataTable.FromString(dctx.decompress(msg.compressed_data))
        if headers is None and table.headers:
            headers = list(table.headers)
            columns = [[] for _ in headers]
        for row in table.data_table:
            for col, v in zip(columns, row.values):
                kind = v.WhichOneof('data_type')
                if kind == 'price':
                    col.append(v.price.value * 10.0 ** (v.price.type - 10) if v.price.type else 0.0)
                elif kind == 'number':
                    col.append(v.number)
                else:
                    col.append(v.text)
    return pd.DataFrame(dict(zip(headers, columns)))


def report_replay(n):
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / 'testing' / 'peers'))
    import zstandard
    from hadrim import schema, server

    chunks = server.built_messages('GetStockHistoryQuote', {'rows': n})
    print(f'== recorded stock_history_quote: {n} rows in {len(chunks)} chunks')
    t_ours, frame = timed(lambda: quotarch.decode_response_bytes('stock_history_quote', chunks).to_pandas())
    t_py, baseline = timed(lambda: python_decode(chunks, schema.pb2(), zstandard), repeat=1)
    assert len(frame) == len(baseline) == n
    print(f'  decode_response_bytes + to_pandas / zstandard + protobuf + pandas {t_ours / t_py:8.4f}')


N_SMALL = 20_000
N_ITERATED = 50_000


def report_small():
    """Answers of one row, as per-contract snapshot and at-time calls give them."""
    one = recording(ENDPOINT['QuoteTick'], 1)
    rec = RECORD_BYTES['QuoteTick']
    decode = quotarch.decode_response_bytes
    print(f'== one-row QuoteTick lists: {N_SMALL} held, {N_ITERATED} iterated')
    # Kept alive, so that the lists measured below take fresh memory, not what these freed.
    warm = [decode('stock_history_quote', one) for _ in range(1000)]
    gc.collect()
    before = rss_bytes()
    held = [decode('stock_history_quote', one) for _ in range(N_SMALL)]
    per_list = (rss_bytes() - before) / N_SMALL
    assert all(len(lst) == 1 for lst in held)
    # The Python list holding them costs 8 bytes a slot; it is not the lists' own.
    per_list -= 8
    print(f'  target bytes per one-row list: {per_list:.1f} bytes / its record {rec} bytes = '
          f'{per_list / rec:.3f} (target <= 2 x record + 200 bytes = {2 * rec + 200}: '
          f'{"met" if per_list <= 2 * rec + 200 else "NOT met"})')
    del held, warm
    gc.collect()

    lists = [decode('stock_history_quote', one) for _ in range(N_ITERATED)]

    def iterate():
        for lst in lists:
            for t in lst:
                pass

    def index():
        for lst in lists:
            t = lst[0]  # noqa: F841

    runs = {'iterate': [], 'index': []}
    for _ in range(7):
        runs['iterate'].append(median_time(iterate, repeat=1))
        runs['index'].append(median_time(index, repeat=1))
    target('iterating them against indexing them', statistics.median(runs['iterate']) * 1e3, 'ms',
           'indexing', statistics.median(runs['index']) * 1e3, 2.0)


if __name__ == '__main__':
    print(f'load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs')
    # First, while the heap holds nothing freed that the small lists' RSS growth would hide.
    report_small()
    report('QuoteTick', N_QUOTE)
    report('GreeksAllTick', N_GREEKS)
    report_replay(N_REPLAY)
