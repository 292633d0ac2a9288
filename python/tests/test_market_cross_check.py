"""A trader's cross-check of the market mode's historical and flat-file answers, over the
symbols and days the demo and the tour show and two expiration days that close on the strike:
every call of every endpoint answers rows or NotFound (never another status), every listed
strike, date, contract and symbol answers data and the unlisted ones NotFound, an index's
trade-quote rows hold their report inside their quote, and the Greeks at an expiration's close
are the module's own. Run with -s for the figures."""

import math
import random
import tomllib
from collections import Counter

import pytest
from common import market

import quotarch
from peers import REPO, StandIns, environment

SEED = 1
DAYS = ("20240102", "20240315", "20241224", "20250110")
# Two contracts whose underlying closes on the strike on their expiration day.
ON_THE_STRIKE = (("IWM", "20180921", "246"), ("IWM", "20190418", "193"))
ENDPOINTS = tomllib.loads((REPO / "core" / "endpoints" / "endpoints.toml").read_text())
GROUPS = {k: v for k, v in ENDPOINTS.items() if isinstance(v, list) and k != "endpoints"}
WINDOWS = [{}, {"start_time": "09:30:00", "end_time": "09:30:00.500"},
           {"start_time": "15:59:00", "end_time": "16:00:00"}]


def optional(endpoint) -> set:
    opt = endpoint.get("optional") or []
    return set(GROUPS.get(opt, []) if isinstance(opt, str) else opt)


@pytest.fixture(scope="module")
def stand_ins():
    with StandIns(market=SEED, quiet=True) as s, environment(s.env):
        yield s


@pytest.fixture(scope="module")
def client(stand_ins):
    return quotarch.QuotarchClient(quotarch.Credentials("you@example.com", "pw"),
                                   quotarch.Config.production())


class Tally:
    """Outcomes of calls: rows, NotFound, and any other error (a fault, kept with its call)."""

    def __init__(self):
        self.count, self.faults = Counter(), []

    def call(self, name, fn, **kwargs):
        try:
            rows = fn(**kwargs)
            self.count["rows"] += 1
            return list(rows)
        except quotarch.NoDataFoundError:
            self.count["not found"] += 1
            return None
        except Exception as e:  # noqa: BLE001 - every other outcome is what this counts
            self.faults.append((name, kwargs, f"{type(e).__name__}: {e}"))
            return None


def calls_of(endpoint, instrument, day):
    """The argument sets one endpoint is called with for an instrument on a day: the required
    ones filled, each window and interval it takes, an option's single contract and chain."""
    kind, symbol, expiration, strike = instrument
    base = {"symbol": symbol, "symbols": [symbol], "date": day, "start_date": day,
            "end_date": day, "time_of_day": "10:00:00.000", "request_type": "quote",
            "year": day[:4], "expiration": expiration}
    args = {k: base[k] for k in endpoint.get("required", [])}
    opt = optional(endpoint)
    contracts = [{}]
    if "strike" in opt:
        contracts = [{"strike": strike, "right": "call"}, {"strike": "*", "right": "both"}]
    windows = WINDOWS if "start_time" in opt else [{}]
    intervals = [None, "tick", "1m"] if "interval" in opt else [None]
    for contract in contracts:
        for window in windows:
            for interval in intervals:
                heavy = not window and (interval == "tick" or (interval is None and kind != "index"))
                if heavy and (contract.get("strike") == "*" or "greeks" in endpoint["name"]):
                    continue  # a whole day's ticks of a chain's Greeks: long, and said by the rest
                yield {**args, **contract, **window,
                       **({"interval": interval} if interval else {})}


def instruments(day):
    exp = str(market.monthly_expiration(day))
    atm = f"{market.chain(SEED, 'SPY', day, 1)[0]:g}"
    out = [("index", "SPX", None, None), ("index", "NDX", None, None),
           ("stock", "SPY", None, None), ("stock", "AAPL", None, None),
           ("option", "SPY", exp, atm)]
    if market.is_expiration("SPY", day):  # an expiration's own day
        out.append(("option", "SPY", day, f"{market.chain(SEED, 'SPY', day, 1)[0]:g}"))
    return out


@pytest.mark.heavy
@pytest.mark.timeout(1800)
def test_every_call_answers_rows_or_not_found(client):
    tally = Tally()
    cases = [(day, inst) for day in DAYS for inst in instruments(day)]
    cases += [(exp, ("option", sym, exp, strike)) for sym, exp, strike in ON_THE_STRIKE]
    for day, inst in cases:
        for endpoint in ENDPOINTS["endpoints"]:
            name = endpoint["name"]
            if not name.startswith(inst[0]) or "_list_" in name:
                continue
            for kwargs in calls_of(endpoint, inst, day):
                tally.call(name, getattr(client, name), **kwargs)
    for name in ("calendar_on_date", "calendar_year", "calendar_open_today",
                 "interest_rate_history_eod"):
        endpoint = next(e for e in ENDPOINTS["endpoints"] if e["name"] == name)
        for day in DAYS:
            for kwargs in calls_of(endpoint, ("rate", "SOFR", None, None), day):
                tally.call(name, getattr(client, name), **kwargs)
    print(f"\ncalls: {dict(tally.count)}, faults: {len(tally.faults)}")
    assert not tally.faults, tally.faults[:10]


@pytest.mark.heavy
@pytest.mark.timeout(1800)
def test_every_listed_entry_answers_data_and_no_other(client):
    """Strikes, dates, contracts and symbols listed answer data; an unlisted strike, an
    expiration off the list, a day that is no trading day or before the first, NotFound."""
    tally, figures = Tally(), Counter()
    wrong = []

    def expect(found, what):
        figures["checked"] += 1
        if not found:
            wrong.append(what)

    # Symbols: each answers on a trading day, one nobody lists does not.
    day = DAYS[1]
    exp = str(market.monthly_expiration(day))
    for s in client.option_list_symbols():
        expect(tally.call("eod", client.option_history_eod, symbol=s, expiration=exp,
                          start_date=day, end_date=day) is not None, ("option symbol", s))
    for s in client.stock_list_symbols():
        expect(tally.call("eod", client.stock_history_eod, symbol=s, start_date=day,
                          end_date=day) is not None, ("stock symbol", s))
    for s in client.index_list_symbols():
        expect(tally.call("eod", client.index_history_eod, symbol=s, start_date=day,
                          end_date=day) is not None, ("index symbol", s))
    for s in ("ZZZZ", "SPY1"):
        expect(tally.call("eod", client.stock_history_eod, symbol=s, start_date=day,
                          end_date=day) is None, ("unlisted symbol", s))
    # A symbol answers only as its own kind: an index or an option root is no stock, a stock no
    # index, and neither lists dates.
    kinds = {"stock": (set(client.stock_list_symbols()), client.stock_history_eod,
                       lambda s: client.stock_list_dates("trade", s)),
             "index": (set(client.index_list_symbols()), client.index_history_eod,
                       client.index_list_dates)}
    every = set(client.option_list_symbols()).union(*(listed for listed, _, _ in kinds.values()))
    for kind, (listed, eod, dates) in kinds.items():
        for s in sorted(every - listed):
            expect(tally.call("eod", eod, symbol=s, start_date=day, end_date=day) is None,
                   ("another kind's symbol", kind, s))
            expect(tally.call("list", lambda: dates(s)) is None, ("another kind's dates", kind, s))

    # Dates: a stock's and an index's are the days their end-of-day range holds, no other.
    for symbol, listed, eod in (
            ("AAPL", client.stock_list_dates("quote", "AAPL"), client.stock_history_eod),
            ("SPX", client.index_list_dates("SPX"), client.index_history_eod)):
        dates = [int(d) for d in listed]
        bars = eod(symbol=symbol, start_date="20151201", end_date=str(market.today()))
        expect([b.date for b in bars] == dates, ("dates", symbol, len(dates), len(bars)))
        figures["dates"] += len(dates)

    # Expirations, their strikes and dates.
    cases = [("SPY", str(market.monthly_expiration(d))) for d in DAYS] + [
        (s, e) for s, e, _ in ON_THE_STRIKE] + [("SPY", "20240315")]
    expirations = {s: {int(e) for e in client.option_list_expirations(s)} for s in ("SPY", "IWM")}
    for symbol, exp in cases:
        expect(int(exp) in expirations[symbol], ("expiration listed", symbol, exp))
        strikes = [float(k) for k in client.option_list_strikes(symbol, exp)]
        dates = [int(d) for d in client.option_list_dates("quote", symbol, exp)]
        expect(dates[-1] == int(exp) and dates[0] == market.yyyymmdd(market.FIRST_DAY),
               ("expiration dates", symbol, exp))
        # Every listed strike answers on the expiration's last day; its days are the dates.
        for k in strikes:
            expect(tally.call("eod", client.option_history_eod, symbol=symbol, expiration=exp,
                              start_date=exp, end_date=exp, strike=f"{k:g}", right="put")
                   is not None, ("strike", symbol, exp, k))
        figures["strikes"] += len(strikes)
        bars = client.option_history_eod(symbol, exp, "20151201", exp, strike=f"{strikes[0]:g}",
                                         right="call")
        expect([b.date for b in bars] == dates, ("option dates", symbol, exp))
        figures["dates"] += len(dates)
        step = strikes[1] - strikes[0]
        for k in (strikes[0] - step, strikes[-1] + step, strikes[0] + step / 2):
            expect(tally.call("eod", client.option_history_eod, symbol=symbol, expiration=exp,
                              start_date=exp, end_date=exp, strike=f"{k:g}", right="put")
                   is None, ("unlisted strike", symbol, exp, k))
    for exp in ("20240415", "20240418", "20240426", "20310117"):  # a Monday, Thursday, Friday...
        expect(tally.call("quote", client.option_history_quote, symbol="SPY", expiration=exp,
                          date="20240412", strike="500", right="call", interval="1h") is None,
               ("unlisted expiration", exp))
        for lst in (lambda: client.option_list_strikes("SPY", exp),
                    lambda: client.option_list_dates("quote", "SPY", exp)):
            expect(tally.call("list", lst) is None, ("unlisted expiration's list", exp))

    # Contracts: those of a date are its expirations' listed strikes, both rights; a sample of
    # them answers data that day.
    rnd = random.Random(SEED)
    for day in DAYS:
        contracts = client.option_list_contracts("quote", "SPY", day)
        by_exp = {}
        for c in contracts:
            by_exp.setdefault(c.expiration, set()).add((c.strike, c.right))
        listed = sorted(e for e in expirations["SPY"] if e >= int(day))
        expect(sorted(by_exp) == listed, ("contract expirations", day))
        for e in rnd.sample(listed, 3):
            expect(by_exp[e] == {(float(k), r) for k in client.option_list_strikes("SPY", str(e))
                                 for r in "CP"}, ("contract strikes", day, e))
        for c in rnd.sample(list(contracts), 40):
            expect(tally.call("quote", client.option_history_quote, symbol="SPY",
                              expiration=str(c.expiration), date=day, strike=f"{c.strike:g}",
                              right="call" if c.right == "C" else "put", interval="1h")
                   is not None, ("contract", day, c.expiration, c.strike, c.right))
        figures["contracts"] += len(contracts)
        # Several roots at once, separated by commas: each one's contracts in turn.
        both = client.option_list_contracts("quote", "SPY,AAPL", day)
        aapl = client.option_list_contracts("quote", "AAPL", day)
        expect([(c.symbol, c.expiration, c.strike, c.right) for c in both] ==
               [(c.symbol, c.expiration, c.strike, c.right) for c in (*contracts, *aapl)],
               ("contracts of two roots", day, len(both), len(contracts), len(aapl)))
    for day in ("20240113", "20240115", "20151231"):  # a Saturday, a holiday, before the first
        expect(tally.call("contracts", client.option_list_contracts, request_type="quote",
                          symbol="SPY", date=day) is None, ("contracts of no day", day))
    print(f"\nlists: {dict(figures)}; calls {dict(tally.count)}; wrong {len(wrong)}; "
          f"faults {len(tally.faults)}")
    assert not wrong and not tally.faults, (wrong[:10], tally.faults[:10])


@pytest.mark.heavy
@pytest.mark.timeout(600)
def test_an_index_trade_quote_holds_its_report(client, stand_ins):
    # Whole days, not the first rows of each index.
    stand_ins.flatfiles.command("blob", spec={"generate": {
        "sec": "INDEX", "req": "OPEN_INTEREST", "contracts": 4, "rows": 10**9}})
    outside = total = 0
    try:
        for day in DAYS:
            for r in client.flat_files.request("INDEX", "TRADE_QUOTE", day).to_list():
                total += 1
                outside += not (r["bid"] <= r["price"] <= r["ask"])
    finally:
        stand_ins.flatfiles.command("blob", spec={"generate": {"sec": "OPTION", "contracts": 4,
                                                               "rows": 10}})
    print(f"\nindex trade-quote rows: {total}, outside their quote: {outside}")
    assert total and not outside


GREEKS = list(market.GREEK_NAMES) + ["implied_volatility", "iv_error"]


@pytest.mark.heavy
@pytest.mark.timeout(600)
def test_greeks_at_an_expiration_close_are_the_module_own(client):
    """At an expiration day's close no time is left: the module gives the Greeks at no
    volatility and NaN for the volatility (and for a delta at the money); the answer holds the
    same, a NaN sent as a null cell, which the client reads as 0."""
    cases = [(s, e, k) for s, e, k in ON_THE_STRIKE] + [(s, e, "*") for s, e, _ in ON_THE_STRIKE]
    cases.append(("SPY", "20240315", "*"))
    cells = nans = 0
    for symbol, exp, strike in cases:
        rows = client.option_history_greeks_eod(symbol, exp, exp, exp, strike=strike,
                                                right="both")
        assert rows, (symbol, exp, strike)
        for r in rows:
            right = "call" if r.right == "C" else "put"
            tte = market.years_to_expiry(r.date, r.ms_of_day, exp)
            assert tte == 0.0
            local = quotarch.all_greeks(spot=r.underlying_price, strike=r.strike,
                                        rate=market.RATE, div_yield=0.0, tte=tte,
                                        option_price=(r.bid + r.ask) / 2, right=right)
            for g in GREEKS:
                mine = getattr(local, "iv" if g == "implied_volatility" else g)
                cells += 1
                if math.isnan(mine):
                    nans += 1
                    assert getattr(r, g) == 0.0, (g, r)
                else:
                    assert getattr(r, g) == pytest.approx(mine, rel=1e-6, abs=1e-9), (g, r)
    print(f"\nGreek cells at expiration closes: {cells}, NaN (sent null): {nans}")
    assert nans
