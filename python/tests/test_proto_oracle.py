"""Our request encoder against an independent protobuf implementation: for every endpoint row of
the endpoint table, the bytes our C++ encoder writes are parsed with the classes generated from
core/src/proto/beta_endpoints.proto, and every field must come back with the value and presence
we set (and protobuf must serialize the parsed message back to our exact bytes)."""

import json
import os
import subprocess
import tomllib
from pathlib import Path

import pytest
from hadrim import schema
from peers import REPO

STRING = 9
BOOL = 8
DOUBLE = 1
INT32 = 5
MESSAGE = 11
NEVER_FILLED = {"reserved_text"}  # texts the client never fills


def probe_path() -> Path:
    if os.environ.get("QUOTARCH_ENCODE_PROBE"):
        return Path(os.environ["QUOTARCH_ENCODE_PROBE"])
    import quotarch

    build = Path(quotarch.__file__).resolve().parent.parent  # <build>/python/quotarch*.so
    return build / "core" / "endpoints" / "quotarch_encode_probe"


def encode(cases):
    out = subprocess.run(
        [str(probe_path())], input=json.dumps(cases), capture_output=True, text=True, check=False
    )
    reply = json.loads(out.stdout)
    assert out.returncode == 0, reply.get("error")
    return reply["results"]


def endpoints():
    with open(REPO / "core" / "endpoints" / "endpoints.toml", "rb") as f:
        return [e["name"] for e in tomllib.load(f)["endpoints"]]


def values(descriptor, variant: str, salt: int) -> dict:
    """Field values for a message: "full" sets everything to telling values, "empty" sets what has
    presence to its empty value, "unset" leaves every field out."""
    out = {}
    for i, f in enumerate(descriptor.fields):
        if f.name in NEVER_FILLED or variant == "unset":
            continue
        empty = variant == "empty"
        if f.type == MESSAGE:
            out[f.name] = values(f.message_type, variant, salt + 100)
        elif f.is_repeated:
            out[f.name] = [] if empty else [f"{f.name}-{salt}", "", "x" * 200]
        elif f.type == STRING:
            out[f.name] = "" if empty else f"{f.name}-{salt}-{i}"
        elif f.type == INT32:
            out[f.name] = 0 if empty else -(salt * 100 + i)  # negative: a ten-byte varint
        elif f.type == DOUBLE:
            out[f.name] = 0.0 if empty else 0.5 + salt + i
        elif f.type == BOOL:
            out[f.name] = False if empty else True
        else:
            raise AssertionError(f"unexpected field type {f.type} of {f.full_name}")
    return out


def check(msg, expected: dict, where: str):
    for f in msg.DESCRIPTOR.fields:
        name = f"{where}.{f.name}"
        if f.name not in expected:
            if f.has_presence:
                assert not msg.HasField(f.name), f"{name} is on the wire but was not set"
            elif f.is_repeated:
                assert len(getattr(msg, f.name)) == 0, name
            else:
                assert getattr(msg, f.name) == f.default_value, name
            continue
        want = expected[f.name]
        if f.has_presence:
            assert msg.HasField(f.name), f"{name} was set but is not on the wire"
        if f.message_type is not None and f.message_type.GetOptions().map_entry:
            assert dict(getattr(msg, f.name)) == want, name
        elif f.type == MESSAGE:
            check(getattr(msg, f.name), want, name)
        elif f.is_repeated:
            assert list(getattr(msg, f.name)) == want, name
        else:
            assert getattr(msg, f.name) == want, name


QUERY_INFO = {
    "session": {"session_id": "0123456789abcdef0123456789abcdef0123"},
    "metadata": {"client": "terminal"},
    "client_type": "python",
    "client_version": "11.0.1",
}


@pytest.mark.parametrize("variant", ["full", "empty", "unset"])
def test_every_endpoint_request_parses_back_to_what_was_set(variant):
    pb2 = schema.pb2()
    service = pb2.DESCRIPTOR.services_by_name["BetaKestrium"]
    names = endpoints()
    assert len(names) == 61
    cases, expected = [], []
    for salt, name in enumerate(names):
        method = "Get" + "".join(w.capitalize() for w in name.split("_"))
        if name == "stock_history_ohlc_range":
            method = "GetStockHistoryOhlc"
        request_cls = schema.request_class(method)
        params = values(request_cls.DESCRIPTOR.fields_by_name["params"].message_type, variant, salt)
        cases.append({"endpoint": name, "query_info": QUERY_INFO, "params": params})
        expected.append((name, method, request_cls, params))

    for (name, method, request_cls, params), got in zip(expected, encode(cases)):
        assert got["path"] == f"/{schema.SERVICE}/{method}", name
        assert service.methods_by_name[method].input_type.name == got["request_type"], name
        proto_fields = [
            f.name
            for f in request_cls.DESCRIPTOR.fields_by_name["params"].message_type.fields
            if f.name not in NEVER_FILLED
        ]
        assert got["fields"] == proto_fields, name
        raw = bytes.fromhex(got["hex"])
        assert got["encoded_len"] == len(raw), name
        msg = request_cls.FromString(raw)
        check(msg, {"query_info": QUERY_INFO, "params": params}, name)
        assert msg.SerializeToString(deterministic=True) == raw, f"{name}: not canonical bytes"


def test_unset_envelope_fields_are_absent():
    (got,) = encode([{"endpoint": "calendar_year", "query_info": None, "params": None}])
    assert got["hex"] == ""
    (got,) = encode([{"endpoint": "calendar_open_today", "query_info": None, "params": {}}])
    assert got["hex"] == "1200"
