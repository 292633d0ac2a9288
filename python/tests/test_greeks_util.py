"""The local Greeks functions and the `util` submodule."""

import math

import pytest

import quotarch
from quotarch import util

ARGS = dict(spot=100, strike=100, rate=0.05, div_yield=0, tte=0.5, option_price=8)
FIELDS = ["value", "iv", "iv_error", "delta", "gamma", "theta", "vega", "rho", "vanna", "charm",
          "vomma", "veta", "vera", "speed", "zomma", "color", "ultima", "d1", "d2", "dual_delta",
          "dual_gamma", "epsilon", "lambda"]


def test_all_greeks_solves_the_volatility_and_copies_every_field_by_name():
    g = quotarch.all_greeks(**ARGS, right="CALL")
    assert [k for k, v in vars(quotarch.AllGreeks).items() if k in FIELDS] == FIELDS
    assert g.iv > 0
    c = quotarch.all_greeks(*ARGS.values(), "c")
    assert [getattr(g, f) for f in FIELDS] == [getattr(c, f) for f in FIELDS]
    assert quotarch.implied_volatility(**ARGS, right="call") == (g.iv, g.iv_error)
    # Fields the two result layouts order differently land under their own names.
    assert 0 < g.delta < 1 and g.gamma > 0 and g.vega > 0 and g.theta < 0
    assert g.d2 < g.d1
    assert math.isclose(getattr(g, "lambda"), 100 * g.delta / g.value)
    with pytest.raises(AttributeError):
        g.delta = 1.0


@pytest.mark.parametrize("zero", ["tte", "option_price"])
def test_without_time_or_price_no_volatility_is_solved(zero):
    # Nothing solved is no volatility, in both entry points, also for a deep in-the-money call
    # priced 0 or below: not 0 "solved exactly".
    for price_or_time in (0, -1):
        for right, strike in (("p", ARGS["strike"]), ("c", 1.0)):
            args = {**ARGS, "strike": strike, zero: price_or_time}
            iv, iv_error = quotarch.implied_volatility(**args, right=right)
            assert math.isnan(iv) and math.isnan(iv_error)
            g = quotarch.all_greeks(**args, right=right)
            assert math.isnan(g.iv) and math.isnan(g.iv_error)


@pytest.mark.parametrize(
    "right, spot, tte, price, delta, dual_delta",
    [
        ("call", 110, 0, 12, 1, -1),  # a call in the money at expiry: delta 1
        ("put", 90, -1, 12, -1, 1),
        ("call", 90, 0, 12, 0, 0),
        ("call", 110, 1, 0, 1, -math.exp(-0.05)),  # no price: discounted over tte
        ("put", 100, 1, 0, 0, 0),  # the discounted strike is below the spot
        ("call", 100, 0, 12, math.nan, math.nan),  # at the money delta jumps
    ],
)
def test_without_time_or_price_the_deltas_are_their_limits(right, spot, tte, price, delta,
                                                           dual_delta):
    g = quotarch.all_greeks(spot=spot, strike=100, rate=0.05, div_yield=0, tte=tte,
                            option_price=price, right=right)
    for got, want in ((g.delta, delta), (g.dual_delta, dual_delta)):
        assert math.isnan(got) if math.isnan(want) else got == pytest.approx(want, rel=1e-15)
    assert (g.gamma, g.theta, g.vega, g.rho) == (0, 0, 0, 0) and math.isnan(g.iv)


def test_iv_is_0_only_below_the_value_at_no_volatility():
    # A put of strike 505 on 500, 30 days: its value at no volatility is the discounted strike
    # less the spot (about 2.93), under its intrinsic value of 5. A price between the two is
    # solved; one below the first gives 0 with the gap to that value.
    put = dict(spot=500.0, strike=505.0, rate=0.05, div_yield=0.0, tte=30 / 365, right="put")
    floor = 505.0 * math.exp(-0.05 * 30 / 365) - 500.0
    iv, _ = quotarch.implied_volatility(**put, option_price=4.0)
    assert iv == pytest.approx(0.039, abs=5e-4)
    iv, error = quotarch.implied_volatility(**put, option_price=2.0)
    assert (iv, error) == (0.0, pytest.approx((floor - 2.0) / 2.0, rel=1e-12))


@pytest.mark.parametrize(
    "right, exc, text",
    [
        ("both", quotarch.VantrelError, "resolves to 'both'"),
        ("*", quotarch.VantrelError, "resolves to 'both'"),
        ("x", quotarch.VantrelError, "invalid option right: 'x'"),
        ("", quotarch.VantrelError, "invalid option right: ''"),
        (None, TypeError, "argument 'right': 'None' is not an instance of 'str'"),
    ],
)
def test_refused_rights(right, exc, text):
    for fn in (quotarch.all_greeks, quotarch.implied_volatility):
        with pytest.raises(exc) as e:
            fn(**ARGS, right=right)
        assert type(e.value) is exc and text in str(e.value)


def test_binding_errors_name_the_function_and_parameter():
    with pytest.raises(TypeError) as e:
        quotarch.all_greeks(1)
    assert str(e.value) == (
        "all_greeks() missing 6 required positional arguments: 'strike', 'rate', 'div_yield', "
        "'tte', 'option_price', and 'right'"
    )
    with pytest.raises(TypeError) as e:
        quotarch.implied_volatility(100, "x", 0, 0, 1, 1, "c")
    assert str(e.value) == "argument 'strike': must be real number, not str"


@pytest.mark.parametrize(
    "args, text",
    [
        # With no time left the value is the intrinsic value, spot - strike; nothing is solved,
        # so no volatility is claimed; an in-the-money call's delta is 1, the other Greeks 0.
        ((103, 100, 0, 0, 0, 0), "value=3, iv=NaN, delta=1, gamma=0, theta=0, vega=0"),
        ((100.25, 100, 0, 0, 0, 0), "value=0.25, iv=NaN, delta=1, gamma=0, theta=0, vega=0"),
        ((2e-7, 1e-7, 0, 0, 0, 0), "value=0.0000001, iv=NaN, delta=1, gamma=0, theta=0, vega=0"),
        # exp(1000) overflows: the discounted intrinsic value over a year is infinite.
        ((100, 100, 0, -1000, 1, 0), "value=inf, iv=NaN, delta=inf, gamma=0, theta=0, vega=0"),
        # A price no volatility reaches: nothing was solved.
        ((100, 100, 0.05, 0, 1, 101),
         "value=NaN, iv=NaN, delta=NaN, gamma=NaN, theta=NaN, vega=NaN"),
    ],
)
def test_repr_writes_plain_decimals(args, text):
    assert repr(quotarch.all_greeks(*args, "call")) == f"AllGreeks({text})"


@pytest.mark.parametrize(
    "right, price",
    [("call", 101), ("call", 1000), ("c", 100), ("put", 200), ("p", 100 * math.exp(-0.05))],
)
def test_a_price_no_volatility_reaches_is_nan_not_a_probe(right, price):
    args = dict(ARGS, tte=1, option_price=price)
    iv, iv_error = quotarch.implied_volatility(**args, right=right)
    assert math.isnan(iv) and math.isnan(iv_error)
    g = quotarch.all_greeks(**args, right=right)
    assert all(math.isnan(getattr(g, f)) for f in FIELDS)


@pytest.mark.parametrize(
    "name, value, requirement",
    [
        ("spot", math.nan, "a finite number greater than 0"),
        ("spot", 0, "a finite number greater than 0"),
        ("strike", -1, "a finite number greater than 0"),
        ("strike", math.inf, "a finite number greater than 0"),
        ("rate", math.nan, "a finite number"),
        ("div_yield", -math.inf, "a finite number"),
        ("tte", math.nan, "a finite number"),
        ("option_price", math.nan, "a finite number"),
        ("option_price", math.inf, "a finite number"),
    ],
)
def test_numbers_the_model_cannot_price_with_are_value_errors(name, value, requirement):
    for fn in (quotarch.all_greeks, quotarch.implied_volatility):
        with pytest.raises(ValueError) as e:
            fn(**{**ARGS, name: value}, right="call")
        assert str(e.value) == f"argument '{name}': must be {requirement}, got {float(value)!r}"


# ---- util ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fn, code, expected",
    [
        (util.exchange_name, 0, "Composite"), (util.exchange_symbol, 0, "COMP"),
        (util.exchange_name, 77, "24XNationalExchange"), (util.exchange_name, 78, "UNKNOWN"),
        (util.exchange_name, -1, "UNKNOWN"), (util.exchange_symbol, 56, "CMEFloor"),
        (util.exchange_name, 20, "ChicageMercantileExchange"), (util.exchange_symbol, 41, "fcec"),
        (util.condition_name, 148, "EXTENDEDHOURSTRADE"), (util.condition_name, 149, "UNKNOWN"),
        (util.condition_description, 0, "Regular Trade"), (util.condition_description, 149, ""),
        (util.condition_description, 90, ""),
        (util.condition_description, 42, "Cancel the opening trade report."),
        (util.updates_volume, 0, True), (util.updates_volume, 19, False),
        (util.updates_volume, 123, False), (util.updates_volume, 124, True),
        (util.updates_volume, 149, False),
        (util.quote_condition_name, 74, "RETAIL_QTE"), (util.quote_condition_name, 75, "UNKNOWN"),
        (util.quote_condition_description, 21, "Quote is non-firm (indicative only)"),
        (util.quote_condition_description, -3, ""),
        (util.is_firm, 0, True), (util.is_firm, 17, False), (util.is_firm, 56, True),
        (util.is_halted, 17, True), (util.is_halted, 68, True), (util.is_halted, -5, False),
        (util.is_firm, True, True),
        (util.sequence_signed_to_unsigned, -1, 4294967295),
        (util.sequence_signed_to_unsigned, -(2**31), 2**31),
        (util.sequence_signed_to_unsigned, -8589934592, 18446744069414584320),
        (util.sequence_unsigned_to_signed, 4294967295, -1),
        (util.sequence_unsigned_to_signed, 2**31, -(2**31)),
        (util.sequence_unsigned_to_signed, 4294967296, 0),
    ],
)
def test_lookups(fn, code, expected):
    assert fn(code) == expected and type(fn(code)) is type(expected)


def test_flags_over_whole_tables():
    assert [c for c in range(149) if util.is_cancel(c)] == [40, 41, 42, 43, 44]
    assert sum(util.updates_volume(c) for c in range(149)) == 102
    assert not any(util.is_firm(c) and util.is_halted(c) for c in range(75))
    assert [c for c in range(149) if not util.condition_description(c)] == [
        90, 91, 92, 93, 94, 100, 101, 102, 104, 107, 110, 111, 112, 113, 114, 116,
        119, 120, 121, 122, 123,
    ]
    for fn in (util.sequence_signed_to_unsigned, util.sequence_unsigned_to_signed):
        assert fn(0) == 0 and fn(2147483647) == 2147483647


def test_argument_errors():
    # A number out of range names its argument, as a value of the wrong type does.
    with pytest.raises(OverflowError, match="^argument 'code': out of range integral type conversion attempted$"):
        util.is_firm(2**31)
    with pytest.raises(TypeError, match="^argument 'code': "):
        util.is_firm("0")
    with pytest.raises(OverflowError, match="^argument 'unsigned_value': "):
        util.sequence_unsigned_to_signed(-1)
    with pytest.raises(OverflowError, match="^argument 'signed_value': "):
        util.sequence_signed_to_unsigned(2**63)
    with pytest.raises(TypeError, match="^argument 'signed_value': "):
        util.sequence_signed_to_unsigned(1.0)
    assert util.exchange_name(code=3) == "NewYorkStockExchange"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'code'"):
        util.exchange_name()


def test_submodule_is_registered_and_importable():
    import sys

    import quotarch.util as by_name
    from quotarch.util import is_firm

    assert by_name is quotarch.util is sys.modules["quotarch.util"]
    assert is_firm is not None and util.__name__ == "util"
    assert util.__all__ == [
        "condition_name", "condition_description", "is_cancel", "updates_volume",
        "quote_condition_name", "quote_condition_description", "is_firm", "is_halted",
        "exchange_name", "exchange_symbol", "sequence_signed_to_unsigned",
        "sequence_unsigned_to_signed",
    ]
    assert "util" in quotarch.__all__
    assert util.exchange_symbol.__text_signature__ == "(code)"
