"""Every request builder of the endpoint table, against the protobuf classes of the .proto: the
parameter message a builder's request sends must hold the required parameters, the defaults of
the optional ones that have a default, nothing for the optional ones that have none, and each
setter's value after its wire function. The rows are read from endpoints.toml, so a new row is
tested without a new test."""

import sys

import pytest
from hadrim import schema
from peers import REPO
from test_proto_oracle import encode

sys.path.insert(0, str(REPO / "core" / "endpoints"))
import model  # noqa: E402

TABLE = model.load(REPO / "core" / "endpoints" / "endpoints.toml")
BUILDERS = TABLE.builders

# A value per wire function that the function rewrites, with what goes on the wire; a parameter
# without a wire function is sent as given.
WIRE_SAMPLES = {
    "normalize_expiration": ("2024-04-19", "20240419"),
    "wire_strike_opt": ("0", "*"),
    "wire_right_opt": ("C", "call"),
    "normalize_interval": ("60000", "1m"),
    "normalize_time_of_day": ("34200000", "09:30:00.000"),
}


def required_values(e):
    out = {}
    for bp in e.builder_params:
        if bp.required:
            if bp.param.type == "symbols":
                out[bp.name] = ["AAA", "", "CCC"]
            elif bp.param.wire:
                out[bp.name] = WIRE_SAMPLES[bp.param.wire][0]
            else:
                out[bp.name] = f"{bp.name}-given"
    return out


def wire_of(bp, value):
    if bp.param.wire and value == WIRE_SAMPLES[bp.param.wire][0]:
        return WIRE_SAMPLES[bp.param.wire][1]
    return value


def set_value(bp):
    """A setter value unlike the default: 0 for numbers (present, not absent), the flipped
    boolean, a text the wire function rewrites."""
    t = bp.param.type
    if t == "i32":
        return 0
    if t == "f64":
        return 0.0
    if t == "bool":
        return not bp.param.default
    if bp.param.wire:
        return WIRE_SAMPLES[bp.param.wire][0]
    return f"{bp.name}-set"


def decode(e, got):
    assert "error" not in got, got
    cls = schema.request_class(e.method).DESCRIPTOR.fields_by_name["params"].message_type
    msg = schema.pb2().__dict__[cls.name].FromString(bytes.fromhex(got["hex"]))
    return msg


def where(msg, bp):
    kind, f = bp.target
    return (msg.contract if kind == "contract" else msg), f["name"]


def assert_present(msg, bp, want, label):
    holder, name = where(msg, bp)
    field = holder.DESCRIPTOR.fields_by_name[name]
    if field.has_presence:
        assert holder.HasField(name), f"{label}.{name} missing"
    got = getattr(holder, name)
    if field.is_repeated:
        got = list(got)
        want = want if isinstance(want, list) else [want]  # one text fills a list of one
    assert got == want, f"{label}.{name}: {got!r} != {want!r}"


def assert_absent(msg, bp, label):
    holder, name = where(msg, bp)
    field = holder.DESCRIPTOR.fields_by_name[name]
    assert field.has_presence, f"{label}.{name}: an absent optional needs a field with presence"
    assert not holder.HasField(name), f"{label}.{name} sent although never set"


def test_every_builder_sends_required_values_and_defaults_and_leaves_the_rest_out():
    cases = [{"builder": e.name, "required": required_values(e)} for e in BUILDERS]
    for e, got in zip(BUILDERS, encode(cases)):
        assert got["label"] == e.name
        assert got["path"] == e.path
        msg = decode(e, got)
        req = required_values(e)
        for bp in e.builder_params:
            if bp.required:
                assert_present(msg, bp, wire_of(bp, req[bp.name]), e.name)
            elif bp.param.default is not None:
                assert_present(msg, bp, bp.param.default, e.name)
            else:
                assert_absent(msg, bp, e.name)


def test_every_setter_reaches_its_field_through_its_wire_function():
    cases, rows = [], []
    for e in BUILDERS:
        optional = [bp for bp in e.builder_params if not bp.required]
        if not optional:
            continue
        sets = [[bp.name, set_value(bp)] for bp in optional]
        cases.append({"builder": e.name, "required": required_values(e), "set": sets})
        rows.append((e, optional))
    for (e, optional), got in zip(rows, encode(cases)):
        msg = decode(e, got)
        for bp in optional:
            assert_present(msg, bp, wire_of(bp, set_value(bp)), e.name)


def params_of(name):
    return {bp.name for bp in next(e for e in BUILDERS if e.name == name).builder_params}


GREEKS_G1 = [
    "option_history_greeks_all",
    "option_history_greeks_first_order",
    "option_history_greeks_second_order",
    "option_history_greeks_third_order",
    "option_history_greeks_implied_volatility",
]
GREEKS_G2 = [
    "option_history_trade_greeks_all",
    "option_history_trade_greeks_first_order",
    "option_history_trade_greeks_second_order",
    "option_history_trade_greeks_third_order",
    "option_history_trade_greeks_implied_volatility",
]


@pytest.mark.parametrize(
    "endpoints, missing",
    [
        (["option_snapshot_trade", "option_history_ohlc", *GREEKS_G1], "max_dte"),
        (GREEKS_G2, "interval"),
        (["stock_history_eod"] + [e.name for e in BUILDERS if e.name.startswith("index_")], "venue"),
    ],
)
def test_rows_without_a_parameter_have_no_setter_for_it(endpoints, missing):
    for name in endpoints:
        assert missing not in params_of(name), name
    with pytest.raises(AssertionError, match=f"no setter {missing}"):
        encode([{"builder": endpoints[0], "required": {}, "set": [[missing, 1]]}])


def test_setter_edge_cases():
    base = {"symbol": "SPY", "expiration": "20240419", "date": "20240301"}
    got = encode(
        [
            # the last value of a setter called twice wins; an empty text is sent as empty
            {"builder": "option_history_quote", "required": base,
             "set": [["interval", "5m"], ["interval", "tick"], ["start_date", ""]]},
            # an unknown right fails when the message is built, not when it is set
            {"builder": "option_history_quote", "required": base, "set": [["right", "x"]]},
        ]
    )
    e = next(e for e in BUILDERS if e.name == "option_history_quote")
    msg = decode(e, got[0])
    assert msg.interval == "tick"
    assert msg.HasField("start_date") and msg.start_date == ""
    assert not msg.HasField("end_date")
    assert "error" in got[1] and "x" in got[1]["error"]


def test_the_range_endpoint_calls_the_ohlc_method_under_its_own_label():
    e = next(e for e in BUILDERS if e.name == "stock_history_ohlc_range")
    (got,) = encode([{"builder": e.name, "required": required_values(e)}])
    assert got["label"] == "stock_history_ohlc_range"
    assert got["path"] == f"/{schema.SERVICE}/GetStockHistoryOhlc"


def test_bytes_per_row_are_the_table_constants():
    assert {e.bytes_per_row for e in BUILDERS} <= {48, 64, 128, 192, 256, 320}
    assert len(BUILDERS) + len(TABLE.lists) == 61
