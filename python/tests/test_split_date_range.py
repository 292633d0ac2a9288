"""Splitting a date range into chunks of at most 365 days."""

import pytest

from quotarch import split_date_range


@pytest.mark.parametrize('start, end, want', [
    ('20200101', '20231231', [('20200101', '20201230'), ('20201231', '20211230'),
                              ('20211231', '20221230'), ('20221231', '20231230'),
                              ('20231231', '20231231')]),
    ('20210101', '20211231', [('20210101', '20211231')]),
    ('20210101', '20220101', [('20210101', '20211231'), ('20220101', '20220101')]),
    ('20240229', '20240229', [('20240229', '20240229')]),
    # The first years of the calendar; year 4 is a leap year.
    ('00040101', '00060101', [('00040101', '00041230'), ('00041231', '00051230'),
                              ('00051231', '00060101')]),
    ('19691231', '19710101', [('19691231', '19701230'), ('19701231', '19710101')]),
])
def test_chunks(start, end, want):
    got = split_date_range(start, end=end)
    assert got == want and all(type(p) is tuple for p in got)


@pytest.mark.parametrize('start, end, text', [
    ('2024-01-01', '20240102', "invalid YYYYMMDD date '2024-01-01': must be 8 ASCII digits"),
    ('2024010', '20240102', "invalid YYYYMMDD date '2024010': must be 8 ASCII digits"),
    ('202401011', '20240102', "invalid YYYYMMDD date '202401011': must be 8 ASCII digits"),
    ('\uff12' * 8, '20240102', "must be 8 ASCII digits"),
    ('20230230', '20240102', "invalid YYYYMMDD date '20230230': input is out of range"),
    ('20240101', '20231301', "invalid YYYYMMDD date '20231301': input is out of range"),
    ('bad', 'worse', "invalid YYYYMMDD date 'bad'"),
    ('00000101', '20240102', "invalid YYYYMMDD date '00000101': input is out of range"),
    ('00010101', '00001231', "invalid YYYYMMDD date '00001231': input is out of range"),
    ('20240101', '20231231', 'end date 20231231 is before start date 20240101'),
])
def test_refusals(start, end, text):
    with pytest.raises(ValueError) as e:
        split_date_range(start, end)
    assert text in str(e.value)


def test_arguments_must_be_text():
    with pytest.raises(TypeError, match=r"^argument 'end': 'int' object is not an instance of 'str'"):
        split_date_range('20240101', 20240102)
    with pytest.raises(TypeError, match='missing 1 required positional argument'):
        split_date_range('20240101')
    assert split_date_range.__text_signature__ == '(start, end)'
