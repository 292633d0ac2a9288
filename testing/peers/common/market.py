"""Believable market data for the stand-ins' "market" mode (`make demo`, the README tour).

One underlying walk per symbol and trading day: a daily random walk of closing prices, anchored
on 2024-01-02, and within each day a one-minute path from the previous close to the day's close
(read between the minutes by straight lines). Stock and index quotes sit around that walk; an
option's mid is its Black-Scholes value on the same walk at one flat volatility per symbol (the
formula of vexa/greeks, the normal distribution included, so that the client's own calculator
gives back that volatility from a quote), never below intrinsic; quotes are a few cents wide.
So calls fall and puts rise with the strike, a put's delta is negative, and every stand-in
(historical, streaming, flat files) agrees on the spot of a symbol at a given moment. A
contract's day (`Day`: its quotes and its trade tape; an index's tape is its value reported
each second) is drawn once, and every historical answer, flat-file row and live quote of that day
takes each field it shares from there. Nothing after the stand-ins' clock (`clock`) has data.

The default sequences of the stand-ins exercise decoding (every price type, wild deltas); these
only have to look like a market. Everything is a pure function of the seed and the request.
Prices are integers in cents (price type 8: the value divided by 100) unless said otherwise.
"""

from __future__ import annotations

import argparse
import bisect
import datetime
import hashlib
import math
import random
import re
import threading
from functools import cached_property, lru_cache
from typing import NamedTuple

try:
    import numpy as np
except ImportError:  # the quotes are then computed one by one
    np = None

# The exchange's calendar, which every stand-in keeps (re-exported: `market.trading_days`, ...).
from .trading_calendar import (  # noqa: F401
    CLOSE_MS, EARLY_CLOSE_MS, OPEN_MS, YEARS, close_ms, early_closes, is_trading_day,
    monthly_expiration, monthly_expiration_of, nyse_holidays, session, third_friday, to_date,
    trading_days, trading_index, weekdays, yyyymmdd)

PRICE_TYPE = 8
SESSION_MINUTES = 390  # a regular session, 09:30 to 16:00 US-Eastern
RATE = 0.05  # the interest rate the option prices are made with (continuous, annual)
DIV_YIELD = 0.0
ANCHOR = datetime.date(2024, 1, 2)
# The market's first day of data; its expirations are the monthly ones from that year on.
FIRST_DAY = datetime.date(2016, 1, 4)
# The widest chain of a day: the strikes around its money that are listed for an expiration
# (CHAIN_WIDTH each side), and so the most an all-strikes request's `strike_range` reaches.
CHAIN_WIDTH = 10

# symbol -> (close on the anchor day, annual volatility, strike step in dollars)
UNDERLYINGS = {
    "SPY": (475.0, 0.15, 5.0),
    "QQQ": (405.0, 0.20, 5.0),
    "IWM": (200.0, 0.22, 1.0),
    "AAPL": (185.0, 0.25, 5.0),
    "MSFT": (370.0, 0.25, 5.0),
    "SPX": (4750.0, 0.15, 25.0),
    "NDX": (16800.0, 0.20, 100.0),
}
# Option roots whose underlying has another name.
ROOTS = {"SPXW": "SPX", "NDXP": "NDX"}
# The indices among them: an index reports its value once a second, on the second, from a
# second after the open (every tape starts after the day's first quote), and those reports are
# its tape. A report is the walk's value at the index's last quote, the mid that quote is made
# around, so it lies inside the quote in force (its quotes never fall on a report).
INDICES = frozenset(("SPX", "NDX"))
INDEX_REPORT_MS = 1000
# A handful of exchange codes, as a real tape shows the same few again and again.
EXCHANGES = (1, 3, 4, 5, 6, 7, 9, 11, 22, 43, 60, 65)
CONDITIONS = (0, 0, 0, 18, 95)


def add_market_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--market", type=int, metavar="SEED",
        help="serve believable market data from this seed instead of the default sequences")
    parser.add_argument(
        "--today", action=_SetToday, metavar="YYYYMMDD[THH:MM[:SS]]",
        help="the day taken for today (default: the machine's date in US-Eastern time), and with "
             "a time the clock's time of day too (default: the machine's); nothing after that "
             "moment has data")


TODAY_FORMS = "YYYYMMDD, YYYYMMDDTHH:MM or YYYYMMDDTHH:MM:SS"
# The years a today may fall in: the calendar's, less the two after today that the expirations
# run to.
TODAY_YEARS = range(YEARS.start, YEARS.stop - 2)


class _SetToday(argparse.Action):
    def __call__(self, parser, namespace, value, option_string=None):
        try:
            set_today(value)
        except ValueError as e:
            parser.error(f"{option_string} {value!r}: {e}; it takes {TODAY_FORMS}")
        setattr(namespace, self.dest, value)


try:
    from zoneinfo import ZoneInfo

    EASTERN = ZoneInfo("America/New_York")
except Exception:  # noqa: BLE001 - no time-zone data: a fixed offset is close enough here
    EASTERN = datetime.timezone(datetime.timedelta(hours=-5))


def epoch_ms(date, ms_of_day: int) -> int:
    """The instant of a US-Eastern date and time of day, in milliseconds since 1970 (UTC)."""
    d = to_date(date)
    local = datetime.datetime(d.year, d.month, d.day, tzinfo=EASTERN)
    return int(local.timestamp() * 1000) + ms_of_day


def now_eastern() -> tuple[int, int]:
    """Today's US-Eastern date (YYYYMMDD) and the time of day in milliseconds."""
    now = datetime.datetime.now(EASTERN)
    ms = ((now.hour * 60 + now.minute) * 60 + now.second) * 1000 + now.microsecond // 1000
    return yyyymmdd(now.date()), ms


_today: int | None = None  # the day `--today` fixed
_clock_ms: int | None = None  # ... and the time of day, when it named one


_MOMENT = re.compile(r"(?P<date>[^T]*)(?:T(?P<time>.*))?", re.S)
_CLOCK = re.compile(r"([0-9]{2}):([0-9]{2})(?::([0-9]{2}))?")


def set_today(value) -> None:
    """Takes `value` for today from now on: a date (YYYYMMDD, or a date), or "YYYYMMDDTHH:MM[:SS]"
    for a moment of it, which fixes the clock's time of day too (None: the machine's date and
    clock again). Digits are ASCII ones, and the year one of the calendar's (TODAY_YEARS)."""
    global _today, _clock_ms
    if value is None:
        _today = _clock_ms = None
        return
    if isinstance(value, datetime.date):
        date, time = value, None
    else:
        m = _MOMENT.fullmatch(str(value))
        date, time = m.group("date"), m.group("time")
        if not (len(date) == 8 and date.isascii() and date.isdigit()):
            raise ValueError(f"not a date: {date!r}")
        try:
            date = to_date(date)
        except ValueError:
            raise ValueError(f"not a calendar date: {date!r}") from None
    if date.year not in TODAY_YEARS:
        raise ValueError(f"year {date.year} is not within {TODAY_YEARS.start} to "
                         f"{TODAY_YEARS.stop - 1} (the calendar's years {YEARS.start} to "
                         f"{YEARS.stop - 1}, less two for the expirations after today)")
    clock_ms = None
    if time is not None:
        m = _CLOCK.fullmatch(time)
        h, mi, sec = (int(g or 0) for g in m.groups()) if m else (99, 0, 0)
        if h > 23 or mi > 59 or sec > 59:
            raise ValueError(f"not a time of day: {time!r} (HH:MM or HH:MM:SS)")
        clock_ms = ((h * 60 + mi) * 60 + sec) * 1000
    _today, _clock_ms = yyyymmdd(date), clock_ms


def today() -> int:
    """The stand-ins' today (YYYYMMDD): the day `set_today` fixed, else the machine's date in
    US-Eastern time."""
    return _today if _today is not None else now_eastern()[0]


def clock() -> tuple[int, int]:
    """The stand-ins' now: today (`today`) and the time of day in milliseconds, the one `set_today`
    fixed or else the machine's in US-Eastern time."""
    date, ms = now_eastern()
    return (date if _today is None else _today), (ms if _clock_ms is None else _clock_ms)


def data_until(date) -> int:
    """The time of day (ms) before which `date` (YYYYMMDD) has data: every time of a day before
    today, none of a day after it, and of today what the clock has passed."""
    day, ms = clock()
    d = yyyymmdd(to_date(date))
    return 1 << 40 if d < day else -1 if d > day else ms


def day_is_over(date) -> bool:
    """Whether `date`'s session has ended by the clock (its end-of-day data and flat files are
    there)."""
    return data_until(date) >= close_ms(date)


def days_that_came(dates: list[int]) -> list[int]:
    """The days of `dates` (YYYYMMDD) that are neither after today nor before the market's
    first day (FIRST_DAY): a day that has not come has no data, as a day the exchange did not
    trade has none."""
    first, last = yyyymmdd(FIRST_DAY), today()
    return [d for d in dates if first <= d <= last]


def open_interest_day(date, ms_of_day: int) -> int:
    """The day whose open interest is the last one published at a moment of `date` (YYYYMMDD):
    the day's own once it is out (after 06:30 of a trading day), else the last session's
    before it."""
    if is_trading_day(date) and ms_of_day > OPEN_INTEREST_MS:
        return yyyymmdd(to_date(date))
    return last_session_before(date)


def last_session_before(date) -> int:
    """The last trading day before `date` (YYYYMMDD)."""
    d = to_date(date) - datetime.timedelta(days=1)
    while not is_trading_day(d):
        d -= datetime.timedelta(days=1)
    return yyyymmdd(d)


def listed_days(last) -> list[int]:
    """The trading days from the market's first day to `last` (YYYYMMDD) whose session is over
    by the clock: the days a list of dates holds (those lists are made overnight)."""
    days = list(_option_days(yyyymmdd(to_date(last)), today()))
    while days and not day_is_over(days[-1]):
        days.pop()
    return days


def stream_seed(text: str) -> int:
    """A seed for numpy's generator from a text (the same in every process)."""
    return int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "little")


# --- the underlying ---------------------------------------------------------------------------


def underlying_of(symbol: str) -> str:
    s = symbol.upper()
    return ROOTS.get(s, s)


def is_listed(symbol: str, kind: str) -> bool:
    """Whether the market lists the symbol among those of its kind ("stock", "index" or
    "option", see `symbols_of`): every stand-in answers no rows for any other, nor for a
    symbol of another kind (an index asked as a stock, an option root as either)."""
    return symbol.upper() in _listed(kind)


def profile(symbol: str) -> tuple[float, float, float]:
    """(close on the anchor day, annual volatility, strike step) of a symbol's underlying."""
    s = underlying_of(symbol)
    if s in UNDERLYINGS:
        return UNDERLYINGS[s]
    rnd = random.Random(f"underlying-{s}")
    price = round(rnd.uniform(20.0, 400.0), 2)
    return price, rnd.choice((0.25, 0.3, 0.35, 0.4)), 1.0 if price < 60 else 5.0


def volatility(symbol: str) -> float:
    return profile(symbol)[1]


def strike_step(symbol: str) -> float:
    return profile(symbol)[2]


class _Closes:
    """The daily closes of one underlying: a random walk forwards and backwards from the anchor."""

    def __init__(self, seed: int, symbol: str):
        anchor, vol, _ = profile(symbol)
        self.sd = vol / math.sqrt(252.0)
        self.up = [math.log(anchor)]
        self.down = [math.log(anchor)]
        self.rnd_up = random.Random(f"closes-{seed}-{symbol}-up")
        self.rnd_down = random.Random(f"closes-{seed}-{symbol}-down")
        self.lock = threading.Lock()  # calls are served on several threads at once

    def log_close(self, n: int) -> float:
        """The log of the close n trading days after the anchor day (n < 0: before it)."""
        with self.lock:
            if n >= 0:
                while len(self.up) <= n:
                    self.up.append(self.up[-1] + self.rnd_up.gauss(0.0, self.sd))
                return self.up[n]
            while len(self.down) <= -n:
                self.down.append(self.down[-1] - self.rnd_down.gauss(0.0, self.sd))
            return self.down[-n]


@lru_cache(maxsize=64)
def _closes(seed: int, symbol: str) -> _Closes:
    return _Closes(seed, symbol)


@lru_cache(maxsize=2048)
def _minutes(seed: int, symbol: str, n: int, minutes: int = SESSION_MINUTES) -> tuple[float, ...]:
    """The log price at each minute of trading day n's session (`minutes` + 1 points from
    09:30 to the close): a Brownian bridge from the previous close to the day's close."""
    closes = _closes(seed, symbol)
    start, end = closes.log_close(n - 1), closes.log_close(n)
    sd = profile(symbol)[1] / math.sqrt(252.0 * SESSION_MINUTES)
    if np is not None:
        rng = np.random.default_rng(stream_seed(f"minutes-{seed}-{symbol}-{n}"))
        w = np.concatenate(([0.0], np.cumsum(rng.normal(0.0, sd, minutes))))
        k = np.arange(minutes + 1)
        return tuple((start + w - (w[-1] - (end - start)) * k / minutes).tolist())
    else:
        rnd = random.Random(f"minutes-{seed}-{symbol}-{n}")
        w = [0.0]
        for _ in range(minutes):
            w.append(w[-1] + rnd.gauss(0.0, sd))
    gap = w[-1] - (end - start)
    return tuple(start + w[k] - gap * k / minutes for k in range(minutes + 1))


def _day(date) -> int:
    """The walk's day of a date: trading days since the anchor day."""
    return trading_index(to_date(date)) - trading_index(ANCHOR)


@lru_cache(maxsize=4096)
def _walk_day(d: datetime.date) -> tuple[int, bool]:
    """The close of the session whose walk a date reads (the date's own, or on a day without
    trading the last one before it), and whether the date trades."""
    last = d
    while not is_trading_day(last):
        last -= datetime.timedelta(days=1)
    return close_ms(last), last == d


def _day_path(seed: int, symbol: str, d: datetime.date) -> tuple[tuple[float, ...], int, bool]:
    """The walk of the session a date reads, its close and whether the date trades."""
    close, trades = _walk_day(d)
    path = _minutes(seed, underlying_of(symbol), _day(d), (close - OPEN_MS) // 60_000)
    return path, close, trades


@lru_cache(maxsize=4096)
def day_spot(seed: int, symbol: str, date):
    """The underlying's mid in cents at a time of day (ms) on one day, as a function: the day's
    walk looked up once. Outside the session (or on a weekend or holiday) it is the price at
    the nearest end of the last session."""
    path, close, trades = _day_path(seed, symbol, to_date(date))
    exp, last = math.exp, len(path) - 2

    def at(ms_of_day: int) -> int:
        x = (min(max(ms_of_day, OPEN_MS), close) if trades else close) - OPEN_MS
        x /= 60_000.0
        k = min(int(x), last)
        return round(exp(path[k] + (path[k + 1] - path[k]) * (x - k)) * 100)

    return at


@lru_cache(maxsize=256)
def _day_path_array(seed: int, symbol: str, d: datetime.date):
    path, close, trades = _day_path(seed, symbol, d)
    return np.array(path), close, trades


def _spots_on(path, close, trades, times, start=0, last=None):
    """The walk's mid in cents at each of `times` (an array) on a session's `path` (a numpy
    array; `close` and `trades` as `_day_path` gives them). Several sessions' paths may stand in
    one array: then `start` is the index of each time's session's first minute in it, `last`
    its last segment's index in its session, and `close` each time's session's close."""
    ms = times if trades else np.full(len(times), close)
    x = (np.minimum(np.maximum(ms, OPEN_MS), close) - OPEN_MS) / 60_000.0
    k = np.minimum(x.astype(np.int64), len(path) - 2 if last is None else last)
    at = k + start
    return np.rint(np.exp(path[at] + (path[at + 1] - path[at]) * (x - k)) * 100).astype(np.int64)


def spot_cents(seed: int, symbol: str, date, ms_of_day: int) -> int:
    """The underlying's mid at a moment, in cents (see `day_spot`)."""
    return day_spot(seed, symbol.upper(), date)(ms_of_day)


def spot(seed: int, symbol: str, date, ms_of_day: int) -> float:
    return spot_cents(seed, symbol, date, ms_of_day) / 100.0


def open_cents(seed: int, symbol: str, date) -> int:
    """The underlying's mid in cents at the open of a trading day: the walk's start there, the
    close before it (`spot_cents` at OPEN_MS, without drawing the day's walk)."""
    closes = _closes(seed, underlying_of(symbol))
    return round(math.exp(closes.log_close(_day(date) - 1)) * 100)


def _money(seed: int, symbol: str, date, step: float) -> float:
    """The strike nearest the money at the open of `date`."""
    cents = open_cents(seed, symbol, date) if is_trading_day(date) else \
        spot_cents(seed, symbol, date, OPEN_MS)
    return round(cents / 100.0 / step) * step


def chain(seed: int, symbol: str, date, count: int = 5) -> list[float]:
    """`count` strikes in dollars around the money at the open of `date` (at most the
    2 * CHAIN_WIDTH + 1 listed around it)."""
    step = strike_step(symbol)
    atm = _money(seed, symbol, date, step)
    count = min(count, 2 * CHAIN_WIDTH + 1)
    return [atm + step * (k - (count - 1) // 2) for k in range(count)]


# --- what the market lists --------------------------------------------------------------------


def option_symbols() -> list[str]:
    """The option roots the market lists: every underlying's and the other roots of ROOTS."""
    return sorted(set(UNDERLYINGS) | set(ROOTS))


def stock_symbols() -> list[str]:
    return sorted(set(UNDERLYINGS) - INDICES)


def index_symbols() -> list[str]:
    return sorted(INDICES)


SYMBOL_LISTS = {"stock": stock_symbols, "index": index_symbols, "option": option_symbols}


def symbols_of(kind: str) -> list[str]:
    """The symbols the market lists for a kind of security: "stock", "index" or "option" (its
    option roots)."""
    return SYMBOL_LISTS[kind]()


@lru_cache(maxsize=8)
def _listed(kind: str) -> frozenset:
    return frozenset(symbols_of(kind))


def expirations(symbol: str) -> list[int]:
    """A listed option root's expirations (YYYYMMDD): the monthly ones from the market's first
    year to two years after today's."""
    if not is_listed(symbol, "option"):
        return []
    return _expirations(today() // 10_000 + 2)


@lru_cache(maxsize=8)
def _expirations(last_year: int) -> list[int]:
    return [yyyymmdd(monthly_expiration_of(y, m)) for y in range(FIRST_DAY.year, last_year + 1)
            for m in range(1, 13)]


def is_expiration(symbol: str, expiration) -> bool:
    try:
        return yyyymmdd(to_date(expiration)) in _expiration_set(today() // 10_000 + 2) and \
            is_listed(symbol, "option")
    except ValueError:
        return False


@lru_cache(maxsize=8)
def _expiration_set(last_year: int) -> frozenset:
    return frozenset(_expirations(last_year))


def knows(seed: int, kind: str, symbol: str, expiration=None, strike: float | None = None) -> bool:
    """Whether the market holds a contract as of the clock: a symbol of its kind's list
    (`is_listed`), and for an option an expiration listed for its root that is not past today and
    a strike listed for that expiration."""
    if not is_listed(symbol, kind):
        return False
    if kind != "option":
        return True
    try:
        return is_expiration(symbol, expiration) and \
            yyyymmdd(to_date(expiration)) >= today() and \
            is_strike(seed, symbol, expiration, float(strike))
    except (TypeError, ValueError):
        return False


def _option_days(expiration: int, today_: int) -> tuple:
    """The days an expiration's contracts have data: the trading days from the market's first
    day to the expiration, as far as today."""
    days = _days_to(today_)
    return days[:bisect.bisect_right(days, expiration)]


@lru_cache(maxsize=8)
def _days_to(last: int) -> tuple:
    """The trading days from the market's first day to `last` (YYYYMMDD)."""
    return tuple(trading_days(yyyymmdd(FIRST_DAY), last)) if last >= yyyymmdd(FIRST_DAY) else ()


def strikes(seed: int, symbol: str, expiration) -> list[float]:
    """The strikes listed for an expiration (dollars, rising): those of the widest chain of each
    of its days that have come (`chain`), the strikes an all-strikes request of any of them
    takes from."""
    return list(_strikes(seed, symbol.upper(), yyyymmdd(to_date(expiration)), today())[0])


def is_strike(seed: int, symbol: str, expiration, strike: float) -> bool:
    return strike in _strikes(seed, symbol.upper(), yyyymmdd(to_date(expiration)), today())[1]


@lru_cache(maxsize=256)
def _strikes(seed: int, symbol: str, expiration: int, today_: int) -> tuple[tuple, frozenset]:
    step = strike_step(symbol)
    money = set(_moneys(seed, symbol, today_)[:len(_option_days(expiration, today_))])
    listed = {atm + step * k for atm in money for k in range(-CHAIN_WIDTH, CHAIN_WIDTH + 1)}
    return tuple(sorted(listed)), frozenset(listed)


@lru_cache(maxsize=64)
def _moneys(seed: int, symbol: str, today_: int) -> tuple:
    """The strike nearest the money at the open of each trading day from the market's first
    to today (every expiration's days are a start of them)."""
    step = strike_step(symbol)
    days = _days_to(today_)
    if not days:
        return ()
    # `_money` of each: the days follow each other, so their walk's days do too.
    closes, first = _closes(seed, underlying_of(symbol)), _day(days[0])
    return tuple(round(round(math.exp(closes.log_close(first + k - 1)) * 100) / 100.0 / step)
                 * step for k in range(len(days)))


# --- Black-Scholes, as vexa/greeks computes it -------------------------------------------------


def _pdf(x: float) -> float:
    return 0.3989422804014327 * math.exp(-x * x / 2.0)


def _cdf(x: float) -> float:
    # Abramowitz-Stegun 26.2.17, as the client's calculator has it.
    def poly(k: float) -> float:
        return k * (0.319381530 + k * (-0.356563782 + k * (1.781477937 + k * (-1.821255978
                                                                               + k * 1.330274429))))
    if x >= 0.0:
        return 1.0 - _pdf(x) * poly(1.0 / (1.0 + 0.2316419 * x))
    return _pdf(x) * poly(1.0 / (1.0 - 0.2316419 * x))


def _lower_bound(is_call: bool, s: float, k: float, r: float, q: float, t: float) -> float:
    t = max(t, 0.0)
    fwd, disc = s * math.exp(-q * t), k * math.exp(-r * t)
    return max(fwd - disc if is_call else disc - fwd, 0.0)


def bs_value(is_call: bool, s: float, k: float, sigma: float, r: float = RATE,
             q: float = DIV_YIELD, t: float = 0.0) -> float:
    if sigma <= 0.0 or t <= 0.0:
        return _lower_bound(is_call, s, k, r, q, t)
    sst = sigma * math.sqrt(t)
    d1 = (math.log(s / k) + (r - q + sigma * sigma / 2.0) * t) / sst
    d2 = d1 - sst
    dq, dr = math.exp(-q * t), math.exp(-r * t)
    if is_call:
        return s * dq * _cdf(d1) - k * dr * _cdf(d2)
    return k * dr * _cdf(-d2) - s * dq * _cdf(-d1)


GREEK_NAMES = ("delta", "gamma", "theta", "vega", "rho", "epsilon", "lambda", "vanna", "charm",
               "vomma", "veta", "vera", "speed", "zomma", "color", "ultima", "d1", "d2",
               "dual_delta", "dual_gamma")


def bs_greeks(is_call: bool, s: float, k: float, sigma: float, r: float = RATE,
              q: float = DIV_YIELD, t: float = 0.0) -> dict[str, float]:
    """The value and every Greek of GREEK_NAMES, as the client's calculator has them (theta per
    day; vega, rho and vera per unit of volatility or rate). When sigma or t is not positive:
    the value, the deltas' limits (NaN at the money) and every other Greek 0."""
    out = dict.fromkeys(GREEK_NAMES, 0.0)
    out["value"] = bs_value(is_call, s, k, sigma, r, q, t)
    if sigma <= 0.0 or t <= 0.0:
        tt = max(t, 0.0)
        fwd, strike_leg = s * math.exp(-q * tt), k * math.exp(-r * tt)
        if fwd == strike_leg:
            out["delta"] = out["dual_delta"] = math.nan
        elif (fwd > strike_leg) == is_call:
            out["delta"] = math.exp(-q * tt) * (1.0 if is_call else -1.0)
            out["dual_delta"] = math.exp(-r * tt) * (-1.0 if is_call else 1.0)
        return out
    sqrt_t = math.sqrt(t)
    sst = sigma * sqrt_t
    d1 = (math.log(s / k) + (r - q + sigma * sigma / 2.0) * t) / sst
    d2 = d1 - sst
    dq, dr = math.exp(-q * t), math.exp(-r * t)
    pdf_d1, pdf_d2 = _pdf(d1), _pdf(d2)
    x = 2.0 * (r - q) * t - d2 * sst
    decay = -s * dq * pdf_d1 * sigma / (2.0 * sqrt_t)
    if is_call:
        n_d1, n_d2 = _cdf(d1), _cdf(d2)
        out.update(delta=dq * n_d1, rho=k * t * dr * n_d2,
                   theta=(decay + q * s * dq * n_d1 - r * k * dr * n_d2) / 365.0,
                   charm=q * dq * n_d1 - dq * pdf_d1 * x / (2.0 * t * sst),
                   dual_delta=-dr * n_d2, epsilon=-s * t * dq * n_d1)
    else:
        n_md1, n_md2 = _cdf(-d1), _cdf(-d2)
        out.update(delta=dq * (_cdf(d1) - 1.0), rho=-k * t * dr * n_md2,
                   theta=(decay - q * s * dq * n_md1 + r * k * dr * n_md2) / 365.0,
                   charm=-q * dq * n_md1 - dq * pdf_d1 * x / (2.0 * t * sst),
                   dual_delta=dr * n_md2, epsilon=s * t * dq * n_md1)
    gamma = dq * pdf_d1 / (s * sst)
    vega = s * dq * pdf_d1 * sqrt_t
    ultima = -(vega / (sigma * sigma)) * (d1 * d2 * (1.0 - d1 * d2) + d1 * d1 + d2 * d2)
    out.update(
        gamma=gamma, vega=vega, vanna=-dq * pdf_d1 * d2 / sigma, vomma=vega * d1 * d2 / sigma,
        veta=-s * dq * pdf_d1 * sqrt_t * (q + (r - q) * d1 / sst - (1.0 + d1 * d2) / (2.0 * t)),
        vera=-k * t * sqrt_t * dr * pdf_d2, speed=-(gamma / s) * (d1 / sst + 1.0),
        zomma=gamma * (d1 * d2 - 1.0) / sigma,
        color=-dq * pdf_d1 / (2.0 * s * t * sst) * (2.0 * q * t + 1.0 + d1 * x / sst),
        ultima=ultima if math.isnan(ultima) else max(-100.0, min(100.0, ultima)),
        d1=d1, d2=d2, dual_gamma=dr * pdf_d2 / (k * sst))
    if not math.isfinite(out["epsilon"]):
        out["epsilon"] = 0.0
    value = out["value"]
    lam = s * out["delta"] / value if value else math.inf
    out["lambda"] = lam if abs(value) > 2.220446049250313e-16 and math.isfinite(lam) else 0.0
    return out


def implied_volatility(is_call: bool, s: float, k: float, price: float, r: float = RATE,
                       q: float = DIV_YIELD, t: float = 0.0) -> tuple[float, float]:
    """(iv, iv_error) by the client's own bisection: the same answer its calculator gives. With
    no time left or no price nothing is solved: both NaN, as the calculator claims no volatility."""
    if t <= 0.0 or price <= 0.0:
        return math.nan, math.nan
    lower = _lower_bound(is_call, s, k, r, q, t)
    if lower > price:
        return 0.0, max(-100.0, min(100.0, (lower - price) / price))
    # No volatility reaches a price at or above the model's upper bound, nor one the bracket
    # never passes: no answer then.
    if not price < (s * math.exp(-q * t) if is_call else k * math.exp(-r * t)):
        return math.nan, math.nan
    hi, step = 0.5, 0.2
    for _ in range(32):
        hi += step
        step *= 2.0
        if bs_value(is_call, s, k, hi, r, q, t) > price:
            break
    else:
        return math.nan, math.nan
    lo, sigma = 0.0, 0.5
    for _ in range(128):
        v = bs_value(is_call, s, k, sigma, r, q, t)
        if abs(v - price) < 0.001:
            return sigma, max(-100.0, min(100.0, (v - price) / price))
        if v > price:
            hi, sigma = sigma, (lo + sigma) / 2.0
        else:
            lo, sigma = sigma, (hi + sigma) / 2.0
    v = bs_value(is_call, s, k, sigma, r, q, t)
    return sigma, max(-100.0, min(100.0, (v - price) / price))


def years_to_expiry(date, ms_of_day: int, expiration) -> float:
    """Calendar time from a moment to the 16:00 close of the expiration day, in years of 365
    days (the convention the Greeks of the stand-ins use)."""
    days = (to_date(expiration) - to_date(date)).days
    return (days + (CLOSE_MS - ms_of_day) / 86_400_000.0) / 365.0


# --- quotes -----------------------------------------------------------------------------------


def intrinsic(is_call: bool, s: float, strike: float) -> float:
    """What exercising the option now would pay, in dollars."""
    return max(s - strike, 0.0) if is_call else max(strike - s, 0.0)


def option_mid(s: float, strike: float, is_call: bool, sigma: float, t: float) -> float:
    """The option's fair mid in dollars: its Black-Scholes value, never below intrinsic."""
    return max(bs_value(is_call, s, strike, sigma, RATE, DIV_YIELD, t), intrinsic(is_call, s, strike))


def option_quote_cents(s: float, strike: float, is_call: bool, sigma: float,
                       t: float) -> tuple[int, int]:
    """(bid, ask) in cents around the mid: a few cents wide (wider for dearer options), the bid
    at or above intrinsic. Both are monotone in the mid, so a chain stays monotone in strike."""
    mid = option_mid(s, strike, is_call, sigma, t)
    half = min(max(0.004 * mid, 0.005), 0.04)
    floor = math.ceil(intrinsic(is_call, s, strike) * 100 - 1e-9)
    bid = max(math.floor((mid - half) * 100 + 1e-9), floor, 0)
    ask = max(math.ceil((mid + half) * 100 - 1e-9), bid + 1)
    return bid, ask


def _cdf_array(x):
    """`_cdf` over an array, the same polynomial."""
    k = 1.0 / (1.0 + 0.2316419 * np.abs(x))
    poly = k * (0.319381530 + k * (-0.356563782 + k * (1.781477937 + k * (-1.821255978
                                                                           + k * 1.330274429))))
    tail = 0.3989422804014327 * np.exp(-x * x / 2.0) * poly
    return np.where(x >= 0.0, 1.0 - tail, tail)


def _option_quotes_cents(s, strike: float, is_call: bool, sigma: float, t):
    """`option_quote_cents` over arrays of spots and times to expiry (t > 0)."""
    r, q = RATE, DIV_YIELD
    tt = np.maximum(t, 1e-12)
    sst = sigma * np.sqrt(tt)
    d1 = (np.log(s / strike) + (r - q + sigma * sigma / 2.0) * tt) / sst
    d2 = d1 - sst
    dq = np.exp(-q * tt) if q else 1.0  # exp(-0) is 1 exactly
    dr = np.exp(-r * tt)
    n = len(d1)
    if is_call:
        cdf = _cdf_array(np.concatenate((d1, d2)))  # both in one pass
        value = s * dq * cdf[:n] - strike * dr * cdf[n:]
        inner = np.maximum(s - strike, 0.0)
        bound = np.maximum(s * dq - strike * dr, 0.0)
    else:
        cdf = _cdf_array(np.concatenate((-d2, -d1)))
        value = strike * dr * cdf[:n] - s * dq * cdf[n:]
        inner = np.maximum(strike - s, 0.0)
        bound = np.maximum(strike * dr - s * dq, 0.0)
    value = np.where(t > 0.0, value, bound)
    mid = np.maximum(value, inner)
    half = np.minimum(np.maximum(0.004 * mid, 0.005), 0.04)
    floor = np.ceil(inner * 100 - 1e-9)
    bid = np.maximum(np.maximum(np.floor((mid - half) * 100 + 1e-9), floor), 0.0)
    ask = np.maximum(np.ceil((mid + half) * 100 - 1e-9), bid + 1)
    return bid.astype(np.int64), ask.astype(np.int64)


STOCK_SPREADS = (1, 1, 1, 2, 2, 3)  # cents


def stock_quote_cents(mid_cents: int, rnd: random.Random) -> tuple[int, int]:
    spread = rnd.choice(STOCK_SPREADS)
    bid = mid_cents - spread // 2
    return bid, bid + spread


OPEN_INTEREST_MS = 23_400_000  # 06:30, when the day's open interest is published
QUOTE_GAP_MS = {True: 2_000, False: 500}  # the mean time between an option's quotes, a stock's
TRADE_GAP_MS = {True: 30_000, False: 2_000}  # ... and between their trades
OPTION_SIZES = (1, 1, 2, 3, 5, 5, 10, 10, 15, 20, 25, 50, 75, 100, 150, 200)
STOCK_SIZES = tuple(100 * k for k in range(1, 31))


def size(rnd: random.Random, option: bool) -> int:
    return rnd.choice(OPTION_SIZES if option else STOCK_SIZES)


def exchange(rnd: random.Random) -> int:
    return rnd.choice(EXCHANGES)


def condition(rnd: random.Random) -> int:
    return rnd.choice(CONDITIONS)


class Instrument:
    """A stock, an index or an option contract, quoted on the underlying walk of `seed`."""

    def __init__(self, seed: int, symbol: str, expiration=None, strike: float | None = None,
                 right: str | None = None):
        self.seed = seed
        self.symbol = symbol.upper()
        self.option = strike is not None
        self.expiry = to_date(expiration) if self.option else None
        self.expiration = yyyymmdd(self.expiry) if self.option else 0
        self.strike = float(strike) if self.option else 0.0
        self.is_call = (right or "C").upper().startswith("C")
        self.sigma = volatility(self.symbol)
        self.index = not self.option and self.symbol in INDICES

    @property
    def right(self) -> str:
        return "C" if self.is_call else "P"

    def spot(self, date, ms: int) -> float:
        return spot(self.seed, self.symbol, date, ms)

    def tte(self, date, ms: int) -> float:
        return years_to_expiry(date, min(max(ms, OPEN_MS), CLOSE_MS), self.expiry)

    def quote(self, date, ms: int, rnd: random.Random | None = None) -> tuple[int, int]:
        """(bid, ask) in cents at a moment."""
        if self.option:
            return option_quote_cents(self.spot(date, ms), self.strike, self.is_call, self.sigma,
                                      self.tte(date, ms))
        return stock_quote_cents(spot_cents(self.seed, self.symbol, date, ms),
                                 rnd or random.Random(ms))

    def mid_cents(self, date, ms: int) -> int:
        if self.option:
            bid, ask = self.quote(date, ms)
            return (bid + ask) // 2
        return spot_cents(self.seed, self.symbol, date, ms)

    def tape_key(self, date) -> str:
        """Names the day's tapes of times: one for every strike of a chain."""
        return f"{self.symbol}-{self.expiration}-{date}"

    def contract_key(self, date) -> str:
        """Names this instrument's own draws of a day."""
        return f"{self.symbol}-{self.expiration}-{self.strike}-{self.right}-{date}"

    def quotes_cents(self, spots, times, days, spreads) -> tuple:
        """(bid, ask) arrays in cents of quotes at each of `times` (a numpy array), the walk's
        mid then `spots` (cents), `days` calendar days before the expiration day: an option's
        what `quote` gives, a stock's or index's the walk's mid `spreads` cents wide."""
        if self.option:
            s = spots / 100.0
            clamped = np.minimum(np.maximum(times.astype(np.float64), OPEN_MS), CLOSE_MS)
            t = (days + (CLOSE_MS - clamped) / 86_400_000.0) / 365.0
            return _option_quotes_cents(s, self.strike, self.is_call, self.sigma, t)
        bid = spots - spreads // 2
        return bid, bid + spreads

    def day(self, date) -> "Day":
        """The instrument's market of one day (drawn once, see `Day`)."""
        return day_model(self.seed, self.symbol, self.expiration, self.strike, self.right,
                         yyyymmdd(to_date(date)))

    def end_of_day(self, date) -> tuple[tuple[int, ...], dict[str, int]]:
        """The day's bar and its last quote (`end_of_days`), the quote's fields by name."""
        bar, last = end_of_days(self, [yyyymmdd(to_date(date))])[0]
        return bar, dict(zip(QUOTE_FIELDS, last))

    def open_interest(self, date) -> int:
        """The contracts open at the start of the day."""
        return random.Random(f"open-interest-{self.seed}-{self.contract_key(date)}").randint(
            200, 40_000)

    def implied_volatility(self, date, ms: int, price: float) -> float:
        """The implied volatility of `price` (dollars) at a moment, by the client's bisection."""
        return implied_volatility(self.is_call, self.spot(date, ms), self.strike, price, RATE,
                                  DIV_YIELD, self.tte(date, ms))[0]

    def greeks(self, date, ms: int, price: float) -> dict[str, float]:
        """The implied volatility of `price` and the Greeks at it (the client's formulas), with
        the underlying's price they were computed from. As the client's calculator has it:
        with no time left (an expiration's close) or no price, the Greeks at no volatility and
        no volatility claimed (iv and iv_error NaN); a price no volatility reaches, NaN in
        every field."""
        s, t = self.spot(date, ms), self.tte(date, ms)
        iv, err = implied_volatility(self.is_call, s, self.strike, price, RATE, DIV_YIELD, t)
        if t <= 0.0 or price <= 0.0:
            out = bs_greeks(self.is_call, s, self.strike, 0.0, RATE, DIV_YIELD, t)
        elif math.isnan(iv):
            out = dict.fromkeys(("value",) + GREEK_NAMES, math.nan)
        else:
            out = bs_greeks(self.is_call, s, self.strike, iv, RATE, DIV_YIELD, t)
        out.update(implied_volatility=iv, iv_error=err, underlying_price=s)
        return out


def _tick_times(seed, key: str, start_ms: int, end_ms: int, mean_gap_ms: int):
    """Rising times of day from `start_ms` up to, not including, `end_ms` (within the session),
    about `mean_gap_ms` apart: a seeded tape (`key` names it), a numpy array."""
    lo, hi = max(1, mean_gap_ms // 2), max(1, mean_gap_ms * 3 // 2)
    first, last = max(start_ms, OPEN_MS), min(end_ms, CLOSE_MS)
    rng = np.random.default_rng(stream_seed(f"times-{seed}-{key}"))
    ms = first + int(rng.integers(0, max(1, mean_gap_ms)))
    if ms >= last:
        return np.zeros(0, dtype=np.int64)
    # About as many gaps as the span takes, and some to spare; all it can take if those fall short.
    n = (last - ms) // max(1, mean_gap_ms) + 1
    for count in (n + 4 * math.isqrt(n) + 16, (last - ms) // lo + 1):
        times = np.empty(count, dtype=np.int64)
        times[0] = 0
        np.cumsum(rng.integers(lo, hi + 1, size=count - 1), out=times[1:])
        times += ms
        if times[-1] >= last:
            break
    return times[:np.searchsorted(times, last)]  # the gaps are never 0: the times rise


@lru_cache(maxsize=128)
def _trade_times(seed: int, tape: str, close: int, mean_gap_ms: int):
    """The times of a day's trade tape (`tape` names it, one for every strike of a chain), read
    only: kept for the other strikes' days."""
    times = _tick_times(seed, f"{tape}-trade", OPEN_MS, close, mean_gap_ms)
    times.flags.writeable = False
    return times


@lru_cache(maxsize=8)
def _report_times(close: int):
    """An index's report times of a session that ends at `close`: each second after the open."""
    times = np.arange(OPEN_MS + INDEX_REPORT_MS, close, INDEX_REPORT_MS, dtype=np.int64)
    times.flags.writeable = False
    return times


# One trade in about this many moves the quote: a new one at the trade's own millisecond, so
# that the quote in force at a trade and the one strictly before it differ.
QUOTE_MOVING_TRADES = 4
_U64 = (1 << 64) - 1


def _mixed(key, values):
    """A 64-bit hash (splitmix64) of each of `values` (an integer array) under `key`: the draws
    of a quote or a trade, made from its time, so that any of them is had without the others."""
    x = values.astype(np.uint64)
    x ^= key if isinstance(key, np.ndarray) else np.uint64(key & _U64)  # a key, or one a value
    x += np.uint64(0x9E3779B97F4A7C15)
    x ^= x >> np.uint64(30)
    x *= np.uint64(0xBF58476D1CE4E5B9)
    x ^= x >> np.uint64(27)
    x *= np.uint64(0x94D049BB133111EB)
    x ^= x >> np.uint64(31)
    return x


def _mod(x, m: int):
    """x % m of a uint64 array `x`: numpy divides by a constant much faster than it takes a
    remainder."""
    if m & (m - 1) == 0:
        return x & np.uint64(m - 1)
    q = x // np.uint64(m)
    q *= np.uint64(m)
    return x - q


def _pick(table, h, shift: int):
    """An entry of `table` (an array) for each hash of `h`, read from its bits from `shift` on."""
    return table[_mod(h >> np.uint64(shift), len(table)).astype(np.int64)]


if np is not None:
    _SIZES = {True: np.array(OPTION_SIZES), False: np.array(STOCK_SIZES)}
    _EXCHANGES, _CONDITIONS = np.array(EXCHANGES), np.array(CONDITIONS)
    _SPREADS, _SIDES = np.array(STOCK_SPREADS), np.array((0, 1, 2))


class DayDraws(NamedTuple):
    """What reckoning the quotes of a day reads of its market (`Day`): the keys of its draws,
    its close, its walk (`_day_path`) and the quotes its trades moved."""
    slot_key: int
    quote_key: int
    close: int
    walk_close: int
    walked: bool
    expiry_days: int
    moving: object
    path: object


class _Quotes:
    """The quotes of a day's market (`Day`), or of several days' at once (`_Days`), and the
    prices of trades against them: what a day's draws make of given times."""

    # Where the quotes of several days are reckoned at once (`_Days`), these tell each time's
    # day apart; a day alone has one walk and its own moving quotes.
    path_start, path_last, shift, first_moving = 0, None, 0, 0

    def _slot_quote(self, slots):
        """The time of the quote of each of `slots` (the open's slot is 0, its quote at the
        open). An index's quotes fall between its reports, never on one (a report is the value
        of the quote before it)."""
        h = _mixed(self.slot_key, slots)
        if self.inst.index:
            offset = 1 + _mod(h, self.slot - 1).astype(np.int64)
        else:
            offset = _mod(h, self.slot).astype(np.int64)
        return OPEN_MS + slots * self.slot + np.where(slots == 0, 0, offset)

    def quote_before(self, ms, exclusive: bool):
        """The time of the quote in force at each of `ms` (an array): the last one at or before
        it, or strictly before it when `exclusive`; -1 where there is none (before the open)."""
        ms = np.asarray(ms, dtype=np.int64)
        edge = ms if exclusive else ms + 1  # the quotes < edge count
        slots = np.maximum((edge - 1 - OPEN_MS) // self.slot, 0)
        at, before = self._slot_quote(slots), self._slot_quote(slots - 1)
        # A slot's quote at or after the edge is the one after: the previous slot's is it.
        at = np.where(at < edge, at, np.where(slots > 0, before, -1))
        at[at >= self.close] = -1
        if not len(self.moving):  # an index's: no trade moves its quotes
            return at
        k = np.searchsorted(self.moving, edge + self.shift) - 1
        moved = np.where(k >= self.first_moving, self.moving[np.maximum(k, 0)] - self.shift, -1)
        return np.maximum(at, moved)

    def quote_prices(self, times, h=None):
        """(bid, ask) in cents of the quotes at `times` (an array; `h` their hashes)."""
        h = _mixed(self.quote_key, times) if h is None else h
        spots = _spots_on(self.path, self.walk_close, self.walked, times, self.path_start,
                          self.path_last)
        return self.inst.quotes_cents(spots, times, self.expiry_days, _pick(_SPREADS, h, 0))

    def quotes_at(self, times) -> dict:
        """The fields of the quotes at `times` (an array): quote_ms, bid, ask, bid_size,
        ask_size, bid_exchange and ask_exchange, a numpy array each."""
        times = np.asarray(times, dtype=np.int64)
        h = _mixed(self.quote_key, times)
        bid, ask = self.quote_prices(times, h)
        return {"quote_ms": times, "bid": bid, "ask": ask, "bid_size": _pick(self.sizes, h, 8),
                "ask_size": _pick(self.sizes, h, 16), "bid_exchange": _pick(_EXCHANGES, h, 24),
                "ask_exchange": _pick(_EXCHANGES, h, 32)}

    @staticmethod
    def _prices(h, bid, ask):
        """The prices of trades of hashes `h` against the bid and ask of the quotes in force
        before them: the bid, the ask or between them."""
        side = _pick(_SIDES, h, 32)
        inside = bid + _mod(h >> np.uint64(40), 1 << 20).astype(np.int64) \
            * (ask - bid + 1) // (1 << 20)
        return np.where(side == 0, bid, np.where(side == 1, ask, inside))


class Day(_Quotes):
    """One instrument's market on one trading day: the quotes (times, bid, ask, sizes,
    exchanges; no conditions) and the trade tape (times, sequence numbers 1000, 1001, ...,
    prices, sizes, exchanges, conditions). Every answer that holds a field of either takes it
    from here: a trade-quote is a trade and the quote in force, a bar is made of the trades in
    it, an end-of-day bar of the day's trades and its last quote.

    Quotes come one in each slot of their mean gap (the same slots for every strike of a chain),
    the first at the open, plus one at each trade that moves the quote; everything a quote holds is
    a function of its time, so the quote in force at a moment is found without the day's other
    quotes. A trade prints at the bid, the ask or between them of the quote in force strictly
    before it."""

    def __init__(self, inst: Instrument, date: int):
        self.inst, self.date = inst, date
        self.close = close_ms(date)
        self.slot = QUOTE_GAP_MS[inst.option]
        self.slot_key = stream_seed(f"quote-times-{inst.seed}-{inst.tape_key(date)}")
        self.quote_key = stream_seed(f"quotes-{inst.seed}-{inst.contract_key(date)}")
        self.sizes = _SIZES[inst.option]
        if inst.index:  # its reports
            self.trade_ms = _report_times(self.close)
        else:
            trades = _trade_times(inst.seed, inst.tape_key(date), self.close,
                                  TRADE_GAP_MS[inst.option])
            self.trade_ms = trades[np.searchsorted(trades, OPEN_MS, "right"):]
        # A trade's draws; its price is reckoned only when asked for (`price`): an end-of-day bar
        # needs few of them.
        self.trade_hash = _mixed(stream_seed(f"trades-{inst.seed}-{inst.contract_key(date)}"),
                                 self.trade_ms)
        h = self.trade_hash
        # An index's report moves no quote: it is the value its last quote is made around.
        self.moving = self.trade_ms[:0] if inst.index else \
            self.trade_ms[_mod(h >> np.uint64(52), QUOTE_MOVING_TRADES) == 0]
        self.size = _pick(self.sizes, h, 8)
        # The walk the quotes sit on, and the days to the expiration.
        self.path, self.walk_close, self.walked = _day_path_array(inst.seed, inst.symbol,
                                                                  to_date(date))
        self.expiry_days = (inst.expiry - to_date(date)).days if inst.option else 0

    def draws(self) -> DayDraws:
        return DayDraws(self.slot_key, self.quote_key, self.close, self.walk_close, self.walked,
                        self.expiry_days, self.moving, self.path)

    @cached_property
    def price(self):
        """The price of each trade (cents); an index's report is the walk's value at the time of
        the quote in force, the mid that quote is made around."""
        quoted = self.quote_before(self.trade_ms, exclusive=True)
        if self.inst.index:
            return _spots_on(self.path, self.walk_close, self.walked, quoted)
        bid, ask = self.quote_prices(quoted)
        return self._prices(self.trade_hash, bid, ask)

    @cached_property
    def exchange(self):
        return _pick(_EXCHANGES, self.trade_hash, 16)

    @cached_property
    def condition(self):
        return _pick(_CONDITIONS, self.trade_hash, 24)

    @cached_property
    def sequence(self):
        return 1000 + np.arange(len(self.trade_ms))

    @cached_property
    def open_interest(self) -> int:
        return self.inst.open_interest(self.date)

    @cached_property
    def quote_ms(self):
        """The times of the day's quotes, in order."""
        slots = np.arange((self.close - OPEN_MS + self.slot - 1) // self.slot)
        times = np.unique(np.concatenate((self._slot_quote(slots), self.moving)))
        return times[times < self.close]

    def quotes_in(self, start: int, end: int) -> dict:
        """The quotes from `start` up to, not including, `end` (see `quotes_at`)."""
        lo, hi = np.searchsorted(self.quote_ms, (start, end))
        return self.quotes_at(self.quote_ms[lo:hi])

    def trades_in(self, start: int, end: int) -> slice:
        """The trades from `start` up to, not including, `end`."""
        lo, hi = np.searchsorted(self.trade_ms, (start, end))
        return slice(int(lo), int(hi))

    def bar(self, start: int, end: int) -> tuple[int, int, int, int, int, int, int]:
        """open, high, low, close, volume, count and VWAP (cents) of the trades from `start` up
        to, not including, `end`. A bar without a trade is a quote-only bar: volume and count
        0, its prices those of the mids from the quote in force at its start to its last
        quote (the VWAP then their typical price)."""
        t = self.trades_in(start, end)
        count = t.stop - t.start
        if count:
            prices, sizes = self.price[t], self.size[t]
            volume = int(sizes.sum())
            vwap = (int((prices * sizes).sum()) + volume // 2) // volume
            return (int(prices[0]), int(prices.max()), int(prices.min()), int(prices[-1]), volume,
                    count, vwap)
        first, last = np.searchsorted(self.quote_ms, (start, end))
        times = np.concatenate((self.quote_before([start], exclusive=False),
                                self.quote_ms[first:last]))
        bid, ask = self.quote_prices(np.unique(times))
        mids = ((bid + ask) // 2).tolist()
        high, low = max(mids), min(mids)
        return mids[0], high, low, mids[-1], 0, 0, (high + low + mids[-1]) // 3

    def _bar_makers(self):
        """The trades (an index array, in order, or every one) among which are the day's first
        and last and a highest and a lowest. A stock's or index's trade prints within a few
        cents of the walk's mid at its quote, whose time is at most two quote slots before the
        trade: in the minute of the trade or the one before, and the walk's mid in a minute lies
        between its values at the minute's ends. So a minute whose trades all print below some
        trade of another minute holds no high, and the like for the low. An option's price is
        no such simple function of the walk: each of its (few) trades is priced."""
        path = self.path
        if self.inst.option or not self.walked or 2 * self.slot > 60_000:
            return slice(None)
        # The first trade of each minute of the session, and the end of the tape.
        starts = np.searchsorted(self.trade_ms, OPEN_MS + 60_000 * np.arange(len(path)))
        ends = np.rint(np.exp(path) * 100)  # the mid at each minute of the session
        # A trade is priced from the bid to the ask, these offsets from the mid at most; two
        # cents more either way for the rounding of a time between the minutes.
        own_lo = np.minimum(ends[:-1], ends[1:]) - max(s // 2 for s in STOCK_SPREADS) - 2
        own_hi = np.maximum(ends[:-1], ends[1:]) + max(s - s // 2 for s in STOCK_SPREADS) + 2
        lo, hi = own_lo.copy(), own_hi.copy()  # a trade quoted in its minute or the one before
        lo[1:], hi[1:] = np.minimum(lo[1:], lo[:-1]), np.maximum(hi[1:], hi[:-1])
        counts = np.diff(starts)
        traded = counts > 0
        # A minute's last trade two quote slots or more into it is quoted in it: its own bounds
        # hold for that trade.
        last = self.trade_ms[np.maximum(starts[1:] - 1, 0)] - OPEN_MS
        late = traded & (last - 60_000 * np.arange(len(lo)) >= 2 * self.slot)
        high_floor = max(lo[traded].max(), own_lo[late].max(initial=lo[traded].max()))
        low_ceiling = min(hi[traded].min(), own_hi[late].min(initial=hi[traded].min()))
        keep = (hi >= high_floor) | (lo <= low_ceiling)
        mask = np.repeat(keep, counts)
        mask[0] = mask[-1] = True
        return np.flatnonzero(mask)


@lru_cache(maxsize=48)
def day_model(seed: int, symbol: str, expiration: int, strike: float, right: str,
              date: int) -> Day:
    inst = Instrument(seed, symbol, expiration or None, strike if expiration else None, right)
    return Day(inst, date)


class _Days(_Quotes):
    """The markets of several days of one instrument, to reckon quotes at times of each in one
    pass: each time has its own day's draws, walk and close (arrays along the times), and the
    moving quotes of every day stand in one array, each day's shifted by its place times
    _DAY_SHIFT_MS."""

    def __init__(self, inst: Instrument, days: list[DayDraws], counts: list[int]):
        """`counts`: how many of the times to come are of each of `days`, in order."""
        self.inst, self.slot, self.sizes = inst, QUOTE_GAP_MS[inst.option], _SIZES[inst.option]
        self.walked = days[0].walked  # the same for all of them
        which = np.repeat(np.arange(len(days)), counts)

        def each(values, dtype=np.int64):
            return np.array(values, dtype=dtype)[which]

        self.slot_key = each([d.slot_key for d in days], np.uint64)
        self.quote_key = each([d.quote_key for d in days], np.uint64)
        self.close = each([d.close for d in days])
        self.walk_close = each([d.walk_close for d in days])
        self.expiry_days = each([d.expiry_days for d in days])
        self.shift = which * _DAY_SHIFT_MS
        firsts = np.cumsum([0] + [len(d.moving) for d in days])
        self.first_moving = firsts[:-1][which]
        self.moving = np.concatenate([d.moving + k * _DAY_SHIFT_MS for k, d in enumerate(days)])
        starts = np.cumsum([0] + [len(d.path) for d in days])
        self.path_start = starts[:-1][which]
        self.path_last = each([len(d.path) - 2 for d in days])
        self.path = np.concatenate([d.path for d in days])


_DAY_SHIFT_MS = 1 << 27  # more than a day's milliseconds
QUOTE_FIELDS = ("quote_ms", "bid", "ask", "bid_size", "ask_size", "bid_exchange", "ask_exchange")
_END_OF_DAYS: dict = {}  # (seed, symbol, expiration, strike, right, date) -> (bar, last quote)
_END_OF_DAYS_LOCK = threading.Lock()
END_OF_DAYS_KEPT = 1 << 14  # many more days than their markets: a long range asked again
END_OF_DAYS_AT_ONCE = 64  # the days reckoned in one pass


def end_of_days(inst: Instrument, dates: list[int]) -> list[tuple[tuple[int, ...], ...]]:
    """The bar of each of `dates` (YYYYMMDD) (`Day.bar` of the whole session without its VWAP:
    open, high, low, close, volume, count) and its last quote, the one in force strictly before
    the close (its QUOTE_FIELDS). Of a day's trades only those that may set its open, high, low
    or close are priced (`Day._bar_makers`), and the quotes of many days in one pass."""
    keys = [(inst.seed, inst.symbol, inst.expiration, inst.strike, inst.right, d) for d in dates]
    with _END_OF_DAYS_LOCK:
        found = {k: _END_OF_DAYS[k] for k in keys if k in _END_OF_DAYS}
    missing = list(dict.fromkeys(d for k, d in zip(keys, dates) if k not in found))
    for at in range(0, len(missing), END_OF_DAYS_AT_ONCE):
        made = _end_of_days(inst, missing[at:at + END_OF_DAYS_AT_ONCE])
        with _END_OF_DAYS_LOCK:
            for date, value in made.items():
                key = (inst.seed, inst.symbol, inst.expiration, inst.strike, inst.right, date)
                _END_OF_DAYS[key] = found[key] = value
            while len(_END_OF_DAYS) > END_OF_DAYS_KEPT:
                del _END_OF_DAYS[next(iter(_END_OF_DAYS))]
    return [found[k] for k in keys]


def _end_of_days(inst: Instrument, dates: list[int]) -> dict[int, tuple]:
    """`end_of_days` of `dates`, none of them twice, reckoned anew. Of each day's market only
    what the pass reads is kept till then."""
    out, groups = {}, {}
    for date in dates:
        day = Day(inst, date)
        count = len(day.trade_ms)
        picked = day._bar_makers() if count else slice(0)
        # The volume and count of a day's trades, priced below; a day without a trade has a
        # quote-only bar.
        bar = (int(day.size.sum()), count) if count else day.bar(OPEN_MS, day.close)[:6]
        part = (date, day.draws(), day.trade_ms[picked], day.trade_hash[picked], bar)
        groups.setdefault(day.walked, []).append(part)
    for parts in groups.values():
        days = [day for _, day, _, _, _ in parts]
        edges = np.concatenate([np.append(ms, day.close) for _, day, ms, _, _ in parts])
        stack = _Days(inst, days, [len(ms) + 1 for _, _, ms, _, _ in parts])
        quoted = stack.quote_before(edges, exclusive=True)
        q = stack.quotes_at(quoted)
        ends = np.cumsum([len(ms) + 1 for _, _, ms, _, _ in parts]) - 1  # each day's close
        trades = np.ones(len(edges), dtype=bool)
        trades[ends] = False
        if inst.index:  # its reports are the walk's value at their quotes (`Day.price`)
            prices = _spots_on(stack.path, stack.walk_close, stack.walked, quoted,
                               stack.path_start, stack.path_last)[trades]
        else:
            prices = stack._prices(np.concatenate([h for _, _, _, h, _ in parts]),
                                   q["bid"][trades], q["ask"][trades])
        lasts = np.stack([q[f][ends] for f in QUOTE_FIELDS], axis=1).tolist()
        first = 0
        for (date, _, ms, _, bar), last in zip(parts, lasts):
            if len(bar) == 2:
                p = prices[first:first + len(ms)]
                bar = (int(p[0]), int(p.max()), int(p.min()), int(p[-1]), *bar)
            first += len(ms)
            out[date] = bar, tuple(last)
    return out


def interval_times(start_ms: int, end_ms: int, interval_ms: int) -> list[int]:
    """Sampling times `interval_ms` apart from the session's start (or `start_ms`) up to, not
    including, its end (or `end_ms`)."""
    first, last = max(start_ms, OPEN_MS), min(end_ms, CLOSE_MS)
    return list(range(first, last, max(1, interval_ms)))


def live_times(seed: int, count: int, start_ms: int) -> list[int]:
    """Rising times of day from `start_ms`, a few hundred milliseconds apart."""
    rnd = random.Random(f"market-clock-{seed}")
    out, ms = [], start_ms + rnd.randrange(1000)
    for _ in range(count):
        out.append(min(ms, 86_399_999))
        ms += rnd.randint(20, 1500)
    return out
