"""Argument binding and coercion, through the `_coerce` probe (one optional parameter per
converter) and the module's own constructors and functions."""

import datetime
import enum

import pytest

import quotarch

coerce = quotarch._coerce
KINDS = ["symbol", "date", "time", "i32", "u16", "u32", "i64", "u64", "f64", "flag"]


def one(kind, value):
    return coerce(**{kind: value})[KINDS.index(kind)]


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: coerce(*range(11)), "_coerce() takes from 0 to 10 positional arguments but 11 were given"),
        (lambda: coerce(bogus=1), "_coerce() got an unexpected keyword argument 'bogus'"),
        (lambda: coerce("a", symbol="b"), "_coerce() got multiple values for argument 'symbol'"),
    ],
)
def test_binding_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_omitted_arguments_stay_none_and_positions_bind_in_order():
    assert coerce() == (None,) * 10
    assert coerce("SPY", "20240301", "09:30:00", 1, 2, 3, 4, 5, 6.5, True) == (
        "SPY", "20240301", "09:30:00", 1, 2, 3, 4, 5, 6.5, True,
    )


class Color(enum.Enum):
    RED = "red"


class ValueHolder:
    def __init__(self, value):
        self.value = value


class Stamp:
    def __init__(self, result=None, exc=None):
        self.result, self.exc = result, exc

    def strftime(self, fmt):
        if self.exc:
            raise self.exc
        return self.result if self.result is not None else "fmt:" + fmt


@pytest.mark.parametrize(
    "kind, value, expected",
    [
        ("symbol", "10ms", "10ms"),
        ("symbol", "é", "é"),
        ("symbol", quotarch.Interval.MS_10, "10ms"),
        ("symbol", Color.RED, "red"),
        ("symbol", ValueHolder("x"), "x"),
        ("date", datetime.date(2024, 3, 1), "20240301"),
        ("date", datetime.datetime(2024, 3, 1, 9, 30), "20240301"),
        # Four digits of year for every year, whatever the platform's strftime writes.
        ("date", datetime.date(1, 1, 1), "00010101"),
        ("date", datetime.datetime(999, 12, 31), "09991231"),
        ("date", "2024-03-01", "2024-03-01"),
        ("date", Stamp(), "fmt:%Y%m%d"),
        ("time", datetime.time(9, 30, 0, 250000), "09:30:00"),
        ("time", datetime.datetime(2024, 3, 1, 16, 0, 5), "16:00:05"),
        ("time", Stamp(), "fmt:%H:%M:%S"),
        ("i32", -(2**31), -(2**31)),
        ("i32", True, 1),
        ("u16", 65535, 65535),
        ("u32", 2**32 - 1, 2**32 - 1),
        ("i64", -(2**63), -(2**63)),
        ("u64", 2**64 - 1, 2**64 - 1),
        ("f64", 1, 1.0),
        ("f64", "nan" and float("inf"), float("inf")),
        ("flag", False, False),
    ],
)
def test_conversions(kind, value, expected):
    got = one(kind, value)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "kind, value, exc, text",
    [
        ("symbol", "\ud800", TypeError, "argument 'symbol': expected str or enum value"),
        ("symbol", 5, TypeError, "argument 'symbol': expected str or enum value"),
        ("symbol", ValueHolder(5), TypeError, "argument 'symbol': 'int' object is not an instance of 'str'"),
        ("date", 20240301, AttributeError, "'int' object has no attribute 'strftime'"),
        ("date", quotarch.Right.CALL, AttributeError, "'Right' object has no attribute 'strftime'"),
        ("date", Stamp(result=7), TypeError, "argument 'date': 'int' object is not an instance of 'str'"),
        ("date", Stamp(exc=ValueError("bad day")), ValueError, "bad day"),
        ("time", Stamp(exc=TypeError("no tz")), TypeError, "argument 'time': no tz"),
        ("i32", 2**31, OverflowError, "out of range integral type conversion attempted"),
        ("u16", 65536, OverflowError, "out of range integral type conversion attempted"),
        ("u16", -1, OverflowError, "out of range integral type conversion attempted"),
        ("u32", -1, OverflowError, "out of range integral type conversion attempted"),
        ("i32", 1.5, TypeError, "argument 'i32': 'float' object cannot be interpreted as an integer"),
        ("u64", "1", TypeError, "argument 'u64': 'str' object cannot be interpreted as an integer"),
        ("f64", "x", TypeError, "argument 'f64': must be real number, not str"),
        ("flag", 1, TypeError, "argument 'flag': 'int' object is not an instance of 'bool'"),
        ("flag", None, TypeError, "argument 'flag': 'None' is not an instance of 'bool'"),
    ],
)
def test_conversion_errors(kind, value, exc, text):
    with pytest.raises(exc) as e:
        one(kind, value)
    assert type(e.value) is exc
    assert str(e.value) == text


def test_ints_beyond_64_bits_raise_the_interpreters_overflow():
    for kind, value in [("i32", 2**63), ("i64", 2**63), ("u64", -1), ("u64", 2**64)]:
        with pytest.raises(OverflowError) as e:
            one(kind, value)
        assert "out of range integral" not in str(e.value)


def test_renamed_type_error_keeps_the_original_cause():
    root = ValueError("root")
    err = TypeError("inner")
    err.__cause__ = root
    with pytest.raises(TypeError) as e:
        one("date", Stamp(exc=err))
    assert str(e.value) == "argument 'date': inner"
    assert e.value.__cause__ is root


def test_numpy_booleans_are_bools():
    np = pytest.importorskip("numpy")
    assert one("flag", np.bool_(True)) is True
    assert one("flag", np.bool_(False)) is False
