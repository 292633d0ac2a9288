"""The exchange's calendar that every stand-in keeps: the trading days (weekdays that are no
full close of the New York Stock Exchange: its regular holidays and the days it closed for an
event), the early closes at 13:00 (the day before Independence Day, the day after Thanksgiving,
Christmas Eve), each day's session and its kind as the historical calendar names it, and the
monthly option expirations. The historical stand-in answers NotFound for a day without trading,
the flat-file stand-in refuses it, and both serve the same days and sessions in their market
mode."""

from __future__ import annotations

import datetime
from functools import lru_cache

OPEN_MS = 34_200_000  # 09:30, US-Eastern
CLOSE_MS = 57_600_000  # 16:00
EARLY_CLOSE_MS = 46_800_000  # 13:00
# The years the calendar keeps: those of the dates a client sends (YYYYMMDD, 1900 to 2100).
YEARS = range(1900, 2101)

# The days the exchange closed all day for an event, off its regular holiday rules: the attacks
# of 2001, national days of mourning, hurricane Sandy.
SPECIAL_CLOSURES = frozenset(datetime.date(*d) for d in (
    (2001, 9, 11), (2001, 9, 12), (2001, 9, 13), (2001, 9, 14), (2004, 6, 11), (2007, 1, 2),
    (2012, 10, 29), (2012, 10, 30), (2018, 12, 5), (2025, 1, 9)))


def to_date(value) -> datetime.date:
    """A date from YYYYMMDD (text or number), or YYYY-MM-DD."""
    if type(value) is datetime.date:
        return value
    return _to_date(value)


@lru_cache(maxsize=4096)
def _to_date(value) -> datetime.date:
    text = str(value).strip().replace("-", "")
    return datetime.date(int(text[:4]), int(text[4:6]), int(text[6:8]))


def yyyymmdd(d: datetime.date) -> int:
    return d.year * 10_000 + d.month * 100 + d.day


def weekdays(start, end) -> list[int]:
    """Every Monday to Friday from `start` to `end`, both included, as YYYYMMDD."""
    d, last, out = to_date(start), to_date(end), []
    while d <= last:
        if d.weekday() < 5:
            out.append(yyyymmdd(d))
        d += datetime.timedelta(days=1)
    return out


def _easter(year: int) -> datetime.date:
    """Easter Sunday of the Gregorian calendar (the anonymous algorithm)."""
    a, b, c = year % 19, year // 100, year % 100
    d, e = divmod(b, 4)
    g = (8 * b + 13) // 25
    h = (19 * a + b - d - g + 15) % 30
    i, k = divmod(c, 4)
    l_ = (32 + 2 * e + 2 * i - h - k) % 7
    m = (a + 11 * h + 22 * l_) // 451
    month, day = divmod(h + l_ - 7 * m + 114, 31)
    return datetime.date(year, month, day + 1)


def _nth_weekday(year: int, month: int, weekday: int, n: int) -> datetime.date:
    """The n-th `weekday` (Monday 0) of a month; n = -1 for the last one."""
    if n < 0:
        last = datetime.date(year + month // 12, month % 12 + 1, 1) - datetime.timedelta(days=1)
        return last - datetime.timedelta(days=(last.weekday() - weekday) % 7)
    first = datetime.date(year, month, 1)
    return first + datetime.timedelta(days=(weekday - first.weekday()) % 7 + 7 * (n - 1))


def _observed(d: datetime.date) -> datetime.date | None:
    """A fixed-date holiday on a Sunday is kept on the Monday, on a Saturday on the Friday,
    except that a New Year's Day on a Saturday closes no day of the year before."""
    if d.weekday() == 6:
        return d + datetime.timedelta(days=1)
    if d.weekday() == 5:
        return None if (d.month, d.day) == (1, 1) else d - datetime.timedelta(days=1)
    return d


@lru_cache(maxsize=256)
def nyse_holidays(year: int) -> frozenset[datetime.date]:
    """The weekdays of `year` on which the New York Stock Exchange is closed all day: its
    regular holidays, each on its observed day, and the closures for events."""
    fixed = [(1, 1), (7, 4), (12, 25)] + ([(6, 19)] if year >= 2022 else [])
    days = {_observed(datetime.date(year, m, d)) for m, d in fixed}
    days |= {_nth_weekday(year, 1, 0, 3), _nth_weekday(year, 2, 0, 3),
             _easter(year) - datetime.timedelta(days=2), _nth_weekday(year, 5, 0, -1),
             _nth_weekday(year, 9, 0, 1), _nth_weekday(year, 11, 3, 4)}
    days |= {d for d in SPECIAL_CLOSURES if d.year == year}
    return frozenset(d for d in days if d is not None)


@lru_cache(maxsize=256)
def early_closes(year: int) -> frozenset[datetime.date]:
    """The days of `year` on which the exchange closes at 13:00: the day before Independence
    Day when that is a Monday to Thursday, the day after Thanksgiving, and Christmas Eve on a
    weekday that is no holiday itself."""
    july_3 = datetime.date(year, 7, 3)
    days = {_nth_weekday(year, 11, 3, 4) + datetime.timedelta(days=1), datetime.date(year, 12, 24)}
    if july_3.weekday() < 4:  # a Friday is the observed holiday of a Saturday's Fourth
        days.add(july_3)
    closed = nyse_holidays(year)
    return frozenset(d for d in days if d.weekday() < 5 and d not in closed)


def is_trading_day(value) -> bool:
    d = to_date(value)
    return d.weekday() < 5 and d not in nyse_holidays(d.year)


def session(value) -> tuple[int, int] | None:
    """The day's session as (open, close) in milliseconds of the day; None when it has none."""
    d = to_date(value)
    if not is_trading_day(d):
        return None
    return OPEN_MS, EARLY_CLOSE_MS if d in early_closes(d.year) else CLOSE_MS


def close_ms(value) -> int:
    """When the day's session ends: 13:00 on an early close, 16:00 otherwise (a day without
    trading included)."""
    d = to_date(value)
    return EARLY_CLOSE_MS if d in early_closes(d.year) else CLOSE_MS


def trading_days(start, end) -> list[int]:
    """The exchange's trading days from `start` to `end`, both included, as YYYYMMDD: the
    weekdays that are no full close."""
    return [d for d in weekdays(start, end) if is_trading_day(d)]


def calendar_year(year: int) -> list[datetime.date]:
    """The days of `year` that differ from a regular trading day, as the historical calendar
    lists them: the full closes and the early closes, in date order (weekends are not listed)."""
    return sorted(nyse_holidays(year) | early_closes(year))


_MONDAY = datetime.date(1970, 1, 5)


def _weekday_index(d: datetime.date) -> int:
    """Counts weekdays; a Saturday or Sunday counts as the Friday before."""
    days = (d - _MONDAY).days
    return days // 7 * 5 + min(days % 7, 4)


def third_friday(year: int, month: int) -> datetime.date:
    first = datetime.date(year, month, 1)
    return first + datetime.timedelta(days=(4 - first.weekday()) % 7 + 14)


def monthly_expiration_of(year: int, month: int) -> datetime.date:
    """A month's monthly expiration: its third Friday, or the Thursday before when that Friday
    is an exchange holiday (Good Friday, Juneteenth), as the exchanges move it."""
    friday = third_friday(year, month)
    return friday if is_trading_day(friday) else friday - datetime.timedelta(days=1)


def monthly_expiration(after, min_days: int = 30) -> int:
    """The first monthly expiration at least `min_days` after."""
    d = to_date(after) + datetime.timedelta(days=min_days)
    y, m = d.year, d.month
    while monthly_expiration_of(y, m) < d:
        y, m = (y + 1, 1) if m == 12 else (y, m + 1)
    return yyyymmdd(monthly_expiration_of(y, m))


def day_kind(value) -> str:
    """The day's kind as the historical calendar names it: "open", "early_close", "weekend" or
    "full_close"."""
    d = to_date(value)
    if d.weekday() >= 5:
        return "weekend"
    if d in nyse_holidays(d.year):
        return "full_close"
    return "early_close" if d in early_closes(d.year) else "open"


@lru_cache(maxsize=512)
def _holidays_before_year(year: int) -> int:
    """Full closes of the exchange on weekdays from 1900 up to the start of `year`."""
    return 0 if year <= 1900 else _holidays_before_year(year - 1) + len(nyse_holidays(year - 1))


def trading_index(d: datetime.date) -> int:
    """Counts trading days: a weekend or holiday counts as the trading day before it."""
    through = sum(1 for h in nyse_holidays(d.year) if h <= d)
    return _weekday_index(d) - _holidays_before_year(d.year) - through
