"""Typed lists and string lists as pyarrow tables, pandas and polars frames."""

import gc
import math
import struct
import subprocess
import sys

import pytest

import quotarch
from waiting import scaled

pa = pytest.importorskip('pyarrow')

TYPES = {'i': pa.int32(), 'l': pa.int64(), 'g': pa.float64(), 'u': pa.string()}

# The columns of every tick class's table: type code and name, in order.
GOLDEN = {
    'PriceTick': 'i:ms_of_day g:price i:date',
    'QuoteTick': 'i:ms_of_day i:bid_size i:bid_exchange g:bid i:bid_condition i:ask_size i:ask_exchange g:ask i:ask_condition i:date g:midpoint i:expiration g:strike u:right',
    'TradeTick': 'i:ms_of_day i:sequence i:ext_condition1 i:ext_condition2 i:ext_condition3 i:ext_condition4 i:condition i:size i:exchange g:price i:condition_flags i:price_flags i:volume_type i:records_back i:date i:expiration g:strike u:right',
    'TradeQuoteTick': 'i:ms_of_day i:sequence i:ext_condition1 i:ext_condition2 i:ext_condition3 i:ext_condition4 i:condition i:size i:exchange g:price i:condition_flags i:price_flags i:volume_type i:records_back i:quote_ms_of_day i:bid_size i:bid_exchange g:bid i:bid_condition i:ask_size i:ask_exchange g:ask i:ask_condition i:date i:expiration g:strike u:right',
    'OhlcTick': 'i:ms_of_day g:open g:high g:low g:close l:volume l:count g:vwap i:date i:expiration g:strike u:right',
    'EodTick': 'i:ms_of_day i:ms_of_day2 g:open g:high g:low g:close l:volume l:count i:bid_size i:bid_exchange g:bid i:bid_condition i:ask_size i:ask_exchange g:ask i:ask_condition i:date i:expiration g:strike u:right',
    'OpenInterestTick': 'i:ms_of_day i:open_interest i:date i:expiration g:strike u:right',
    'MarketValueTick': 'i:ms_of_day g:market_bid g:market_ask g:market_price i:date i:expiration g:strike u:right',
    'IndexPriceAtTimeTick': 'i:ms_of_day i:sequence i:ext_condition1 i:ext_condition2 i:ext_condition3 i:ext_condition4 i:condition i:size i:exchange g:price i:date',
    'InterestRateTick': 'i:created g:rate',
    'CalendarDay': 'i:date i:is_open i:open_time i:close_time i:status',
    'OptionContract': 'u:root i:expiration g:strike u:right',
    'IvTick': 'i:ms_of_day g:bid g:bid_implied_volatility g:midpoint g:implied_volatility g:ask g:ask_implied_volatility g:iv_error i:underlying_ms_of_day g:underlying_price i:date i:expiration g:strike u:right',
    'GreeksAllTick': 'i:ms_of_day g:bid g:ask g:implied_volatility g:delta g:gamma g:theta g:vega g:rho g:iv_error g:vanna g:charm g:vomma g:veta g:speed g:zomma g:color g:ultima g:d1 g:d2 g:dual_delta g:dual_gamma g:epsilon g:lambda g:vera i:underlying_ms_of_day g:underlying_price i:date i:expiration g:strike u:right',
    'GreeksEodTick': 'i:ms_of_day g:open g:high g:low g:close l:volume l:count i:bid_size i:bid_exchange g:bid i:bid_condition i:ask_size i:ask_exchange g:ask i:ask_condition g:delta g:theta g:vega g:rho g:epsilon g:lambda g:gamma g:vanna g:charm g:vomma g:veta g:vera g:speed g:zomma g:color g:ultima g:d1 g:d2 g:dual_delta g:dual_gamma g:implied_volatility g:iv_error i:underlying_ms_of_day g:underlying_price i:date i:expiration g:strike u:right',
    'GreeksFirstOrderTick': 'i:ms_of_day g:bid g:ask g:delta g:theta g:vega g:rho g:epsilon g:lambda g:implied_volatility g:iv_error i:underlying_ms_of_day g:underlying_price i:date i:expiration g:strike u:right',
    'GreeksSecondOrderTick': 'i:ms_of_day g:bid g:ask g:gamma g:vanna g:charm g:vomma g:veta g:implied_volatility g:iv_error i:underlying_ms_of_day g:underlying_price i:date i:expiration g:strike u:right',
    'GreeksThirdOrderTick': 'i:ms_of_day g:bid g:ask g:speed g:zomma g:color g:ultima g:implied_volatility g:iv_error i:underlying_ms_of_day g:underlying_price i:date i:expiration g:strike u:right',
    'TradeGreeksAllTick': 'i:ms_of_day i:sequence i:ext_condition1 i:ext_condition2 i:ext_condition3 i:ext_condition4 i:condition i:size i:exchange g:price g:delta g:theta g:vega g:rho g:epsilon g:lambda g:gamma g:vanna g:charm g:vomma g:veta g:vera g:speed g:zomma g:color g:ultima g:d1 g:d2 g:dual_delta g:dual_gamma g:implied_volatility g:iv_error i:underlying_ms_of_day g:underlying_price i:date i:expiration g:strike u:right',
    'TradeGreeksFirstOrderTick': 'i:ms_of_day i:sequence i:ext_condition1 i:ext_condition2 i:ext_condition3 i:ext_condition4 i:condition i:size i:exchange g:price g:delta g:theta g:vega g:rho g:epsilon g:lambda g:implied_volatility g:iv_error i:underlying_ms_of_day g:underlying_price i:date i:expiration g:strike u:right',
    'TradeGreeksSecondOrderTick': 'i:ms_of_day i:sequence i:ext_condition1 i:ext_condition2 i:ext_condition3 i:ext_condition4 i:condition i:size i:exchange g:price g:gamma g:vanna g:charm g:vomma g:veta g:implied_volatility g:iv_error i:underlying_ms_of_day g:underlying_price i:date i:expiration g:strike u:right',
    'TradeGreeksThirdOrderTick': 'i:ms_of_day i:sequence i:ext_condition1 i:ext_condition2 i:ext_condition3 i:ext_condition4 i:condition i:size i:exchange g:price g:speed g:zomma g:color g:ultima g:implied_volatility g:iv_error i:underlying_ms_of_day g:underlying_price i:date i:expiration g:strike u:right',
    'TradeGreeksImpliedVolatilityTick': 'i:ms_of_day i:sequence i:ext_condition1 i:ext_condition2 i:ext_condition3 i:ext_condition4 i:condition i:size i:exchange g:price g:implied_volatility g:iv_error i:underlying_ms_of_day g:underlying_price i:date i:expiration g:strike u:right',
}


def golden_schema(name):
    return pa.schema([pa.field(col.split(':')[1], TYPES[col[0]], nullable=False)
                      for col in GOLDEN[name].split()])


def test_schemas_of_all_23_classes():
    assert sum(len(v.split()) for v in GOLDEN.values()) == 391
    for name in GOLDEN:
        table = getattr(quotarch, name + 'List')().to_arrow()
        assert table.num_rows == 0
        assert table.schema.equals(golden_schema(name), check_metadata=True)
        assert table.schema.metadata is None
        assert all(f.metadata is None for f in table.schema)


def kw_for(cls, i):
    kw = {}
    sig = cls.__text_signature__[4:-1].split(', ')
    for k, part in enumerate(sig):
        fname, default = part.split('=')
        if default == '...':
            kw[fname] = ('C', 'P', 'x', '')[i % 4] if fname == 'right' else f'R{i}'
        elif default == '0.0':
            kw[fname] = i * 100 + k + 0.5
        else:
            kw[fname] = i * 100 + k
    return kw


@pytest.mark.parametrize('name', sorted(GOLDEN))
def test_columns_hold_the_records(name):
    cls = getattr(quotarch, name)
    lst = getattr(quotarch, name + 'List')([cls(**kw_for(cls, i)) for i in range(5)])
    table = lst.to_arrow()
    table.validate(full=True)
    rows = table.to_pylist()
    renamed = {'OptionContract': ('symbol', 'root'), 'InterestRateTick': ('date', 'created')}
    for i, row in enumerate(rows):
        want = {n: getattr(lst[i], n) for n in kw_for(cls, 0)}
        if name in renamed:
            a, b = renamed[name]
            want[b] = want.pop(a)
        assert row == want
    assert table.column_names == [c.split(':')[1] for c in GOLDEN[name].split()]
    assert lst.to_pandas().shape == (5, len(GOLDEN[name].split()))
    assert lst.to_polars().shape == (5, len(GOLDEN[name].split()))


def test_special_values_bit_exact_and_extremes():
    specials = [float('nan'), float('inf'), float('-inf'), -0.0, 5e-324]
    lst = quotarch.QuoteTickList([quotarch.QuoteTick(bid=v, bid_size=s, right=r)
                                  for v, s, r in zip(specials, [2**31 - 1, -2**31, 0, 1, -1],
                                                     ['C', 'P', '', 'C', 'P'])])
    table = lst.to_arrow()
    bits = [struct.pack('<d', v) for v in table.column('bid').to_pylist()]
    assert bits == [struct.pack('<d', v) for v in specials]
    assert table.column('bid_size').to_pylist() == [2**31 - 1, -2**31, 0, 1, -1]
    assert table.column('right').to_pylist() == ['C', 'P', '', 'C', 'P']
    ohlc = quotarch.OhlcTickList([quotarch.OhlcTick(volume=2**40, count=-2**63)]).to_arrow()
    assert ohlc.column('volume').to_pylist() == [2**40] and ohlc.column('count').to_pylist() == [-2**63]
    assert ohlc.schema.field('volume').type == pa.int64()


def test_string_list_tables():
    s = quotarch._string_list(['AAPL', 'MSFT', 'é'], 'symbol')
    t = s.to_arrow()
    t.validate(full=True)
    assert t.schema.equals(pa.schema([pa.field('symbol', pa.string(), nullable=False)]))
    assert t.column('symbol').to_pylist() == ['AAPL', 'MSFT', 'é']
    empty = quotarch._string_list([], 'strike').to_arrow()
    assert empty.num_rows == 0 and empty.column_names == ['strike']
    assert list(s.to_pandas().columns) == ['symbol']
    assert s.to_polars().columns == ['symbol']
    assert quotarch._string_list([], 'expiration').to_polars().columns == ['expiration']


def test_table_outlives_list_and_shares_no_pyarrow_memory():
    lst = quotarch.TradeTickList([quotarch.TradeTick(sequence=i, right='C') for i in range(1000)])
    before = pa.total_allocated_bytes()
    table = lst.to_arrow()
    assert pa.total_allocated_bytes() == before  # the buffers are ours, handed over as they are
    del lst
    gc.collect()
    assert table.column('sequence').to_pylist() == list(range(1000))
    assert table.column('right').to_pylist() == ['C'] * 1000
    first = table.column('sequence').chunks[0].buffers()[1]
    assert first.address % 64 == 0
    del table
    gc.collect()


def test_holder_exports_reusable_capsules():
    # The same batch read twice through the C stream and array interfaces.
    t = quotarch.PriceTickList([quotarch.PriceTick(price=1.5)]).to_arrow()
    again = pa.table(t)
    assert again.equals(t)
    batch = t.to_batches()[0]
    assert pa.record_batch(batch).num_rows == 1


def run_python(code):
    res = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, timeout=scaled(120))
    assert res.returncode == 0, res.stderr
    return res.stdout.strip()


BLOCK = '''
import builtins, sys
real = builtins.__import__
def fake(name, *a, **k):
    if name.split('.')[0] in BLOCKED:
        raise EXC('blocked ' + name)
    return real(name, *a, **k)
builtins.__import__ = fake
for m in list(sys.modules):
    if m.split('.')[0] in BLOCKED:
        del sys.modules[m]
import quotarch
lst = quotarch.QuoteTickList([quotarch.QuoteTick()])
def outcome(f):
    try:
        f()
        return 'ok'
    except BaseException as e:
        return f'{type(e).__name__}|{e}|{e.__cause__ is None and e.__context__ is None}'
'''


# The ImportError texts of a missing pandas or polars.
PANDAS_HINT = ("pandas is required for .to_pandas(). Install with: pip install quotarch[pandas]"
               ' (from a source checkout: pip install ".[pandas]")')
POLARS_HINT = ("polars is not installed. Install it with: pip install quotarch[polars]"
               ' (from a source checkout: pip install ".[polars]")')


@pytest.mark.parametrize('blocked, exc, method, want', [
    ({'pandas'}, 'ImportError', 'to_pandas',
     f'ImportError|{PANDAS_HINT}|True'),
    ({'polars'}, 'ImportError', 'to_polars',
     f'ImportError|{POLARS_HINT}|True'),
    ({'polars'}, 'RuntimeError', 'to_polars',
     f'ImportError|{POLARS_HINT}|True'),
    ({'pyarrow', 'pandas', 'polars'}, 'ImportError', 'to_pandas', 'ImportError|blocked pyarrow|True'),
    ({'pyarrow', 'polars'}, 'ImportError', 'to_polars', 'ImportError|blocked pyarrow|True'),
])
def test_missing_libraries(blocked, exc, method, want):
    code = f'BLOCKED = {blocked!r}\nEXC = {exc}\n' + BLOCK + f'print(outcome(lst.{method}))'
    assert run_python(code) == want


def test_missing_pyarrow_is_retried_once_installed():
    code = ('BLOCKED = {"pyarrow"}\nEXC = ImportError\n' + BLOCK +
            'print(outcome(lst.to_arrow))\nBLOCKED.clear()\nprint(outcome(lst.to_arrow))')
    assert run_python(code).split('\n') == ['ImportError|blocked pyarrow|True', 'ok']


def test_import_loads_no_frame_library():
    out = run_python('import sys, quotarch; print(sorted(m for m in ("pyarrow", "pandas", "polars") if m in sys.modules))')
    assert out == '[]'
