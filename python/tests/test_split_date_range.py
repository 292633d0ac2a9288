"""Splitting a date range into chunks of at most 365 days."""

import datetime as dt

import pytest

from quotarch import split_date_range


@pytest.mark.parametrize('start, end, want', [
    ('20200101', '20231231', [('20200101', '20201230'), ('20201231', '20211230'),
                              ('20211231', '20221230'), ('20221231', '20231230'),
                              ('20231231', '20231231')]),
    ('20210101', '20211231', [('20210101', '20211231')]),
    ('20210101', '20220101', [('20210101', '20211231'), ('20220101', '20220101')]),
    ('20240229', '20240229', [('20240229', '20240229')]),
    # The ends of the years a request takes; neither 1900 nor 2100 is a leap year.
    ('19000101', '19010101', [('19000101', '19001231'), ('19010101', '19010101')]),
    ('20990101', '21001231', [('20990101', '20991231'), ('21000101', '21001231')]),
    ('19691231', '19710101', [('19691231', '19701230'), ('19701231', '19710101')]),
])
def test_chunks(start, end, want):
    got = split_date_range(start, end=end)
    assert got == want and all(type(p) is tuple for p in got)


DIGITS = "'{}' must be exactly 8 digits (YYYYMMDD), got: '{}'"
GREGORIAN = ("'{}' is not a valid Gregorian date (year 1900-2100, month 1-12, day-of-month "
             "including 4/100/400 leap rule), got: '{}'")


# The check and the text of every historical request's dates, naming the argument and the date
# as given; a bad start is told even when the end is bad too.
@pytest.mark.parametrize('start, end, text', [
    ('2024-01-01', '20240102', DIGITS.format('start', '2024-01-01')),
    ('2024010', '20240102', DIGITS.format('start', '2024010')),
    ('202401011', '20240102', DIGITS.format('start', '202401011')),
    ('\uff12' * 8, '20240102', DIGITS.format('start', '\uff12' * 8)),
    ('bad', 'worse', DIGITS.format('start', 'bad')),
    ('20230230', '20240102', GREGORIAN.format('start', '20230230')),
    ('20240101', '20231301', GREGORIAN.format('end', '20231301')),
    ('20240101', '20240230', GREGORIAN.format('end', '20240230')),
    # Outside the years a request takes.
    ('00010101', '20240102', GREGORIAN.format('start', '00010101')),
    ('18991231', '19000101', GREGORIAN.format('start', '18991231')),
    ('20240101', '21010101', GREGORIAN.format('end', '21010101')),
    ('20240101', '99991231', GREGORIAN.format('end', '99991231')),
    ('20240101', '20231231', 'end date 20231231 is before start date 20240101'),
])
def test_refusals(start, end, text):
    with pytest.raises(ValueError) as e:
        split_date_range(start, end)
    assert str(e.value) == text


def test_arguments_are_dates_as_the_history_methods_take_them():
    text = split_date_range('20200101', '20231231')
    assert split_date_range(dt.date(2020, 1, 1), dt.datetime(2023, 12, 31, 16, 0)) == text
    assert split_date_range(start=dt.date(2024, 1, 1), end='20240102') == [('20240101', '20240102')]
    # What they refuse comes as they refuse it: an int has no strftime, a NUL is shown escaped.
    with pytest.raises(AttributeError, match="'int' object has no attribute 'strftime'"):
        split_date_range('20240101', 20240102)
    with pytest.raises(ValueError) as e:
        split_date_range('2024\x000101', '20240102')
    assert str(e.value) == "'start' must be exactly 8 digits (YYYYMMDD), got: '2024\\00101'"
    with pytest.raises(TypeError, match='missing 1 required positional argument'):
        split_date_range('20240101')
    assert split_date_range.__text_signature__ == '(start, end)'
