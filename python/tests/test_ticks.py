"""Tick classes, typed lists, their iterators and StringList."""

import copy
import gc
import pickle
import sys
import threading
import weakref

import pytest

import quotarch
from module_names import REGISTRATION_ORDER

TICK_NAMES = [
    'CalendarDay', 'EodTick', 'GreeksAllTick', 'GreeksEodTick', 'GreeksFirstOrderTick',
    'GreeksSecondOrderTick', 'GreeksThirdOrderTick', 'IndexPriceAtTimeTick', 'InterestRateTick',
    'IvTick', 'MarketValueTick', 'OhlcTick', 'OpenInterestTick', 'OptionContract', 'PriceTick',
    'QuoteTick', 'TradeGreeksAllTick', 'TradeGreeksFirstOrderTick',
    'TradeGreeksImpliedVolatilityTick', 'TradeGreeksSecondOrderTick', 'TradeGreeksThirdOrderTick',
    'TradeQuoteTick', 'TradeTick',
]
FIELD_COUNTS = {
    'CalendarDay': 5, 'EodTick': 20, 'GreeksAllTick': 31, 'GreeksEodTick': 43,
    'GreeksFirstOrderTick': 17, 'GreeksSecondOrderTick': 16, 'GreeksThirdOrderTick': 15,
    'IndexPriceAtTimeTick': 11, 'InterestRateTick': 2, 'IvTick': 14, 'MarketValueTick': 8,
    'OhlcTick': 12, 'OpenInterestTick': 6, 'OptionContract': 4, 'PriceTick': 3, 'QuoteTick': 14,
    'TradeGreeksAllTick': 38, 'TradeGreeksFirstOrderTick': 24,
    'TradeGreeksImpliedVolatilityTick': 18, 'TradeGreeksSecondOrderTick': 23,
    'TradeGreeksThirdOrderTick': 22, 'TradeQuoteTick': 27, 'TradeTick': 18,
}
INT64_FIELDS = {'volume', 'count'}


def fields_of(cls):
    """(name, default) pairs from the signature line, in constructor order."""
    sig = cls.__text_signature__
    assert sig.startswith('(*, ') and sig.endswith(')')
    out = []
    for part in sig[4:-1].split(', '):
        name, default = part.split('=')
        out.append((name, default))
    return out


def distinct_kwargs(cls, salt=0):
    """Every field given a value different from every other field's."""
    kw = {}
    for i, (name, default) in enumerate(fields_of(cls)):
        v = i + 1 + salt
        if default == '...':
            kw[name] = 'C' if name == 'right' else f'S{v}'
        elif default == '0.0':
            kw[name] = v + 0.25
        elif name in INT64_FIELDS:
            kw[name] = 2**40 + v
        else:
            kw[name] = v
    return kw


def values(obj):
    return {name: getattr(obj, name) for name, _ in fields_of(type(obj))}


@pytest.mark.parametrize('name', TICK_NAMES)
def test_every_class_defaults_and_round_trip(name):
    cls = getattr(quotarch, name)
    lst_cls = getattr(quotarch, name + 'List')
    fields = fields_of(cls)
    assert len(fields) == FIELD_COUNTS[name]
    t = cls()
    for fname, default in fields:
        got = getattr(t, fname)
        assert got == {'0': 0, '0.0': 0.0, '...': ''}[default]
        assert type(got) is {'0': int, '0.0': float, '...': str}[default]
    # Every field distinct, through the list and back by index, iteration and to_list.
    kw = distinct_kwargs(cls)
    lst = lst_cls([cls(**kw), cls(**distinct_kwargs(cls, 100))])
    assert len(lst) == 2 and bool(lst)
    assert values(lst[0]) == kw
    assert values(list(lst)[0]) == kw
    assert values(lst.to_list()[0]) == kw
    assert values(lst[-1]) == distinct_kwargs(cls, 100)
    assert cls.__doc__.strip() and lst_cls.__text_signature__ == '(ticks=...)'


def test_registration_order_in_all():
    names = [n + s for n in TICK_NAMES for s in ('', 'List', 'ListIter')] + ['StringList',
                                                                             'StringListIter']
    assert len(names) == 71
    start = quotarch.__all__.index('CalendarDay')
    assert quotarch.__all__[start:start + 71] == names
    assert [n for n in REGISTRATION_ORDER if n in names] == names
    for n in names:
        assert getattr(quotarch, n).__module__ == 'quotarch'


def test_quote_tick_python_order_and_midpoint():
    names = [n for n, _ in fields_of(quotarch.QuoteTick)]
    assert names[9:12] == ['date', 'midpoint', 'expiration']
    t = quotarch.QuoteTick(bid=1.0, ask=3.0)
    assert t.midpoint == 0.0
    got = quotarch.QuoteTickList([quotarch.QuoteTick(midpoint=7.5, date=3, expiration=4)])[0]
    assert (got.midpoint, got.date, got.expiration) == (7.5, 3, 4)


@pytest.mark.parametrize('kw, exc, text', [
    ({'ms_of_day': 1.5}, TypeError, "argument 'ms_of_day': 'float' object cannot be interpreted as an integer"),
    ({'bid': '1.5'}, TypeError, "argument 'bid': must be real number, not str"),
    ({'bid': '1', 'ask': '2'}, TypeError, "argument 'bid': "),
    ({'bid_size': 2**31}, OverflowError, 'out of range integral type conversion attempted'),
    ({'bid_size': -2**31 - 1}, OverflowError, 'out of range integral type conversion attempted'),
    ({'bid_size': 2**64}, OverflowError, ''),
    ({'right': None}, TypeError, "argument 'right': 'None' is not an instance of 'str'"),
    ({'right': b'C'}, TypeError, "argument 'right': 'bytes' object is not an instance of 'str'"),
    ({'right': '\ud800'}, UnicodeEncodeError, ''),
    ({'foo': 1}, TypeError, "QuoteTick.__new__() got an unexpected keyword argument 'foo'"),
    ({'vera': 1.0}, TypeError, "got an unexpected keyword argument 'vera'"),
])
def test_constructor_errors(kw, exc, text):
    cls = quotarch.GreeksThirdOrderTick if 'vera' in kw else quotarch.QuoteTick
    with pytest.raises(exc) as e:
        cls(**kw)
    assert type(e.value) is exc
    assert text in str(e.value)


def test_constructor_conversions():
    class Idx:
        def __index__(self):
            return 7

    t = quotarch.QuoteTick(bid_size=2**31 - 1, ask_size=-2**31, bid=1, ask=True, ms_of_day=Idx(),
                           bid_exchange=True)
    assert (t.bid_size, t.ask_size, t.ms_of_day, t.bid_exchange) == (2**31 - 1, -2**31, 7, 1)
    assert t.bid == 1.0 and type(t.bid) is float and t.ask == 1.0
    assert quotarch.OhlcTick(volume=2**40).volume == 2**40
    with pytest.raises(TypeError, match=r"QuoteTick.__new__\(\) takes 0 positional arguments but 1 was given"):
        quotarch.QuoteTick(1)
    g = quotarch.GreeksAllTick(**{'lambda': 0.5})
    assert getattr(g, 'lambda') == 0.5
    assert not hasattr(quotarch.GreeksThirdOrderTick(), 'vera')
    assert not hasattr(quotarch.TradeGreeksThirdOrderTick(), 'vera')


def test_immutable_final_no_pickle():
    t = quotarch.QuoteTick()
    with pytest.raises(AttributeError):
        t.bid = 1.0
    with pytest.raises(AttributeError):
        t.new_attr = 1
    with pytest.raises(AttributeError):
        del t.bid
    for cls in (quotarch.QuoteTick, quotarch.QuoteTickList, quotarch.StringList):
        with pytest.raises(TypeError):
            type('Sub', (cls,), {})
    for obj in (t, quotarch.QuoteTickList()):
        with pytest.raises(TypeError):
            weakref.ref(obj)
        with pytest.raises(TypeError):
            pickle.dumps(obj)
        with pytest.raises(TypeError):
            copy.copy(obj)
    assert quotarch.QuoteTick() != quotarch.QuoteTick()
    assert str(t) == repr(t)


@pytest.mark.parametrize('value, text', [
    (0.0, '0'), (1.0, '1'), (1.5, '1.5'), (0.1 + 0.2, '0.30000000000000004'),
    (1e16, '10000000000000000'), (1e23, '100000000000000000000000'), (1e-7, '0.0000001'),
    (-0.0, '-0'), (float('nan'), 'NaN'), (float('inf'), 'inf'), (float('-inf'), '-inf'),
])
def test_repr_floats(value, text):
    assert repr(quotarch.PriceTick(ms_of_day=1, price=value, date=3)) == \
        f'PriceTick(ms_of_day=1, price={text}, date=3)'


def test_repr_shown_fields():
    assert repr(quotarch.QuoteTick()) == \
        'QuoteTick(ms_of_day=0, bid_size=0, bid_exchange=0, bid=0, bid_condition=0, ask_size=0)'
    assert repr(quotarch.OpenInterestTick(open_interest=5)) == \
        'OpenInterestTick(ms_of_day=0, open_interest=5, date=0)'
    assert repr(quotarch.TradeGreeksAllTick(delta=0.5)) == (
        'TradeGreeksAllTick(ms_of_day=0, sequence=0, ext_condition1=0, ext_condition2=0, '
        'ext_condition3=0, ext_condition4=0)')
    assert repr(quotarch.GreeksEodTick(volume=2**40)).endswith('volume=1099511627776)')
    assert repr(quotarch.OptionContract(symbol='SPY', expiration=1, strike=500.0, right='C')) == \
        'OptionContract(symbol="SPY", expiration=1, strike=500, right="C")'
    assert repr(quotarch.OptionContract(symbol='a"b\\\t\n\x00\x7f\u00e9\'')) == \
        'OptionContract(symbol="a\\"b\\\\\\t\\n\\0\\u{7f}\u00e9\'", expiration=0, strike=0, right="")'
    assert quotarch.PriceTick.__doc__.startswith('Price tick. Generic price data point.')
    assert quotarch.PriceTick.__text_signature__ == '(*, ms_of_day=0, price=0.0, date=0)'
    assert quotarch.OptionContract.__text_signature__ == \
        '(*, symbol=..., expiration=0, strike=0.0, right=...)'


@pytest.mark.parametrize('given, back', [('C', 'C'), ('P', 'P'), ('call', ''), ('c', ''), ('', '')])
def test_right_rule_through_list(given, back):
    t = quotarch.QuoteTick(right=given)
    assert t.right == given
    lst = quotarch.QuoteTickList([t])
    assert lst[0].right == back and next(iter(lst)).right == back and lst.to_list()[0].right == back


def gen():
    yield quotarch.QuoteTick()


@pytest.mark.parametrize('arg, text', [
    (None, "argument 'ticks': 'None' is not an instance of 'Sequence'"),
    ('abc', "argument 'ticks': "),
    (gen(), "argument 'ticks': 'generator' object is not an instance of 'Sequence'"),
    ({}, "argument 'ticks': 'dict' object is not an instance of 'Sequence'"),
    (set(), "argument 'ticks': 'set' object is not an instance of 'Sequence'"),
    ([quotarch.QuoteTick(), quotarch.TradeTick()],
     "argument 'ticks': 'TradeTick' object is not an instance of 'QuoteTick'"),
    ([None], "argument 'ticks': 'None' is not an instance of 'QuoteTick'"),
])
def test_list_constructor_refusals(arg, text):
    with pytest.raises(TypeError) as e:
        quotarch.QuoteTickList(arg)
    assert str(e.value).startswith(text)


def test_list_constructor_binding_and_sources():
    q = quotarch.QuoteTick(ms_of_day=5)
    with pytest.raises(TypeError, match=r"QuoteTickList.__new__\(\) takes from 0 to 1 positional arguments but 2 were given"):
        quotarch.QuoteTickList([], [])
    with pytest.raises(TypeError, match=r"got multiple values for argument 'ticks'"):
        quotarch.QuoteTickList([], ticks=[])
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'foo'"):
        quotarch.QuoteTickList(foo=[])
    for empty in (quotarch.QuoteTickList(), quotarch.QuoteTickList([]), quotarch.QuoteTickList(ticks=[])):
        assert len(empty) == 0 and not empty and repr(empty) == 'QuoteTickList(0 rows)'
        assert list(empty) == [] and empty.to_list() == []
    from_tuple = quotarch.QuoteTickList((q, q))
    again = quotarch.QuoteTickList(from_tuple)
    assert repr(again) == 'QuoteTickList(2 rows)' and again[1].ms_of_day == 5
    assert repr(quotarch.QuoteTickList([q])) == 'QuoteTickList(1 rows)'


class Sized:
    """A sequence of `items` whose length says `length`: a hint only, possibly wrong."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return self.length

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize('length', [2**62, 2**40, 0, ValueError("no length")])
def test_list_constructor_takes_the_length_as_a_hint(length):
    ticks = [quotarch.QuoteTick(ms_of_day=i) for i in range(3)]
    lst = quotarch.QuoteTickList(Sized(ticks, length))
    assert [t.ms_of_day for t in lst] == [0, 1, 2]


def test_list_indexing():
    lst = quotarch.QuoteTickList([quotarch.QuoteTick(ms_of_day=i) for i in range(3)])
    assert [lst[i].ms_of_day for i in (0, 2, -1, -3, True)] == [0, 2, 2, 0, 1]
    for idx in (3, -4):
        with pytest.raises(IndexError, match=rf"^QuoteTickList index {idx} out of range \(len=3\)$"):
            lst[idx]
    with pytest.raises(IndexError, match=r"^CalendarDayList index -1 out of range \(len=0\)$"):
        quotarch.CalendarDayList()[-1]
    with pytest.raises(TypeError, match=r"^argument 'idx': 'slice' object cannot be interpreted as an integer"):
        lst[0:1]
    with pytest.raises(TypeError, match=r"^argument 'idx': "):
        lst[1.0]
    with pytest.raises(OverflowError):
        lst[2**63]
    assert lst[0] is not lst[0]
    assert lst[0] not in lst
    with pytest.raises(TypeError):
        reversed(lst)


def test_option_contract_and_plain_lists():
    c = quotarch.OptionContract(symbol='SPXW', expiration=20250101, strike=4500.5, right='P')
    lst = quotarch.OptionContractList([c, c])
    assert [x.symbol for x in lst] == ['SPXW', 'SPXW'] and lst[1].right == 'P'
    p = quotarch.CalendarDayList([quotarch.CalendarDay(date=1, is_open=1, open_time=2, close_time=3, status=4)])
    assert values(p[0]) == {'date': 1, 'is_open': 1, 'open_time': 2, 'close_time': 3, 'status': 4}


def test_iterators():
    lst = quotarch.QuoteTickList([quotarch.QuoteTick(ms_of_day=i) for i in range(3)])
    it = iter(lst)
    assert type(it) is quotarch.QuoteTickListIter and iter(it) is it
    other = iter(lst)
    assert next(it).ms_of_day == 0
    del lst
    gc.collect()
    assert [t.ms_of_day for t in it] == [1, 2]
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    assert next(other).ms_of_day == 0
    with pytest.raises(TypeError):
        quotarch.QuoteTickListIter()
    with pytest.raises(StopIteration):
        next(iter(quotarch.TradeTickList()))


@pytest.mark.parametrize('cls, field', [('QuoteTick', 'ms_of_day'), ('GreeksAllTick', 'ms_of_day')])
@pytest.mark.parametrize('n', [1, 2, 3, 600])
def test_an_iterator_keeps_its_own_copy(cls, field, n):
    # Short lists are copied into the iterator itself, longer ones into a block of their own:
    # either way the records outlive the list, and two iterators do not share a position.
    tick, lst_cls = getattr(quotarch, cls), getattr(quotarch, cls + 'List')
    lst = lst_cls([tick(**{field: i + 7}) for i in range(n)])
    first, second = iter(lst), iter(lst)
    assert getattr(next(first), field) == 7
    del lst
    gc.collect()
    filler = [lst_cls([tick(**{field: -1})] * k) for k in range(1, 40)]  # reuse the freed memory
    assert [getattr(t, field) for t in first] == list(range(8, n + 7))
    assert [getattr(t, field) for t in second] == list(range(7, n + 7))
    assert len(filler) == 39


def run_on_thread(fn):
    box = {}

    def body():
        try:
            box['value'] = fn()
        except BaseException as e:  # noqa: B036 - the panic exception is a BaseException
            box['error'] = e

    th = threading.Thread(target=body)
    th.start()
    th.join()
    return box


@pytest.mark.parametrize('make, qualname', [
    (lambda: iter(quotarch.QuoteTickList([quotarch.QuoteTick(ms_of_day=i) for i in range(3)])),
     'quotarch::QuoteTickListIter'),
    (lambda: iter(quotarch._string_list(['a', 'b', 'c'], 'date')), 'quotarch::StringListIter'),
])
def test_iterator_thread_binding(make, qualname):
    it = make()
    next(it)
    box = run_on_thread(lambda: next(it))
    err = box['error']
    assert not isinstance(err, Exception) and isinstance(err, BaseException)
    lines = str(err).split('\n')
    assert lines[0] == f'assertion `left == right` failed: {qualname} is unsendable, but sent to another thread'
    assert lines[1].startswith('  left: ') and lines[2].startswith(' right: ')
    assert 'error' in run_on_thread(lambda: iter(it))
    next(it)  # the position survived the refused step
    # A release on a foreign thread goes to the unraisable hook, not to the releasing code.
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u)
    try:
        holder = [it]
        del it
        def drop():
            holder.pop()  # the last reference goes on this thread

        assert run_on_thread(drop) == {'value': None}
    finally:
        sys.unraisablehook = old
    assert [type(u.exc_value) for u in seen] == [RuntimeError]
    assert str(seen[0].exc_value) == f'{qualname} is unsendable, but is being dropped on another thread'


def test_many_threads_iterate_one_list():
    lst = quotarch.TradeTickList([quotarch.TradeTick(sequence=i) for i in range(500)])
    results = []

    def body():
        results.append([t.sequence for t in lst])

    threads = [threading.Thread(target=body) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert results == [list(range(500))] * 8


def test_string_list():
    # Texts from a generator are gone as soon as the next is made: each is copied first.
    made = (str(i) * 300_000 for i in range(3))
    assert list(quotarch._string_list(made, 'symbol')) == [str(i) * 300_000 for i in range(3)]
    s = quotarch._string_list(['20240102', '20240103', 'x"y'], 'date')
    assert type(s) is quotarch.StringList
    assert len(s) == 3 and bool(s) and not quotarch._string_list([], 'symbol')
    assert repr(s) == 'StringList(3 rows, column="date")'
    assert repr(quotarch._string_list([], 'a"\n')) == 'StringList(0 rows, column="a\\"\\n")'
    assert (s[0], s[-1], s[True]) == ('20240102', 'x"y', '20240103')
    with pytest.raises(IndexError, match=r'^StringList index -4 out of range \(len=3\)$'):
        s[-4]
    with pytest.raises(TypeError, match=r"^argument 'idx': 'slice' object cannot be interpreted"):
        s[0:1]
    with pytest.raises(OverflowError):
        s[2**63]
    assert list(s) == s.to_list() == ['20240102', '20240103', 'x"y']
    assert '20240103' in s
    with pytest.raises(TypeError):
        reversed(s)
    for cls in (quotarch.StringList, quotarch.StringListIter):
        with pytest.raises(TypeError):
            cls()
    it = iter(s)
    assert iter(it) is it and list(it) == s.to_list()
    with pytest.raises(StopIteration):
        next(it)
    assert s.to_list.__text_signature__ == '($self)'
