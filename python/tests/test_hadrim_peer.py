"""The stand-in historical server itself: every method over h2c and TLS, and its fault switches,
driven by a plain grpcio client."""

import grpc
import pytest
import zstandard
from hadrim import schema, tables

M = None  # the generated protobuf module, loaded once


def pb():
    global M
    if M is None:
        M = schema.pb2()
    return M


@pytest.fixture(scope="module")
def hadrim():
    from peers import PeerProcess

    with PeerProcess("hadrim/server.py") as p:
        yield p


@pytest.fixture
def server(hadrim):
    hadrim.command("reset")
    return hadrim


def channel(peer, tls=False):
    # A subchannel pool of the channel's own: grpcio's process-wide pool would hand a new channel
    # to the same address the connection of an earlier one, even one the server has just reset.
    opts = [("grpc.max_receive_message_length", -1), ("grpc.enable_retries", 0),
            ("grpc.use_local_subchannel_pool", 1)]
    if tls:
        creds = grpc.ssl_channel_credentials(root_certificates=peer.ca.read_bytes())
        return grpc.secure_channel(f"localhost:{peer.port}", creds, options=opts)
    return grpc.insecure_channel(peer.address, options=opts)


def request(method, session="s-1"):
    req = schema.request_class(method)()
    req.query_info.session.session_id = session
    req.query_info.client_version = "11.0.1"
    req.params.SetInParent()
    return req.SerializeToString()


def call(ch, method, session="s-1", timeout=30):
    rpc = ch.unary_stream(f"/{schema.SERVICE}/{method}")
    return rpc(request(method, session), timeout=timeout)


def table_of(body):
    msg = pb().ResponseData.FromString(body)
    data = msg.compressed_data
    if msg.HasField("compression_description") and msg.compression_description.algo == 1:
        data = zstandard.ZstdDecompressor().decompress(data)
    return msg, pb().DataTable.FromString(data)


def test_every_method_answers_a_table_of_its_kind(server):
    methods = schema.methods()
    assert len(methods) == 60
    with channel(server) as ch:
        for method in methods:
            bodies = list(call(ch, method))
            assert len(bodies) == 1, method
            msg, table = table_of(bodies[0])
            assert msg.compression_description.algo == 1
            assert msg.original_size == len(zstandard.ZstdDecompressor().decompress(msg.compressed_data))
            assert len(table.data_table) == 100, method
            assert list(table.headers) == [n for n, _ in tables.columns(method)], method
    calls = server.command("calls")
    assert [c["method"] for c in calls] == methods
    assert calls[0]["request_hex"] == request(methods[0]).hex()
    assert calls[0]["session_id"] == "s-1" and calls[0]["completed"]
    assert calls[0]["time_remaining"] is not None  # this client sent a grpc-timeout
    assert calls[0]["metadata"]["user-agent"].startswith("grpc-python")


def test_tls_with_the_peer_ca():
    from peers import PeerProcess

    with PeerProcess("hadrim/server.py", "--tls") as p, channel(p, tls=True) as ch:
        _, table = table_of(next(iter(call(ch, "GetStockHistoryQuote"))))
        assert table.headers[0] == "ms_of_day"


def test_chunking_compression_and_sizes(server):
    server.command(
        "script",
        script={
            "calls": [
                {"rows": 10, "chunk_rows": 4, "compression": "none", "original_size": "understated"},
                {"rows": 3, "compression": "absent", "original_size": "unknown"},
                {"rows": 20000, "chunk_bytes": 100_000, "shape": "timestamp", "drift": True},
                {"rows": 5, "algo": 7, "original_size": -5},
                {"rows": 6, "nulls": 2, "unsets": 3, "short_rows": 5, "drop_column": "bid"},
            ]
        },
    )
    with channel(server) as ch:
        plain = [table_of(b) for b in call(ch, "GetOptionHistoryQuote")]
        assert [len(t.data_table) for _, t in plain] == [4, 4, 2]
        assert all(m.compression_description.algo == 0 for m, _ in plain)
        m0 = pb().ResponseData.FromString(next(iter(call(ch, "GetOptionHistoryQuote"))))
        assert not m0.HasField("compression_description") and m0.original_size == 0
        big = [table_of(b) for b in call(ch, "GetStockHistoryTrade")]
        assert len(big) > 3 and sum(len(t.data_table) for _, t in big) == 20000
        assert all(len(t.SerializeToString()) <= 100_000 for _, t in big)
        assert big[0][1].headers[0] == "timestamp" and big[1][1].headers != big[0][1].headers
        odd = pb().ResponseData.FromString(next(iter(call(ch, "GetCalendarYear"))))
        assert odd.compression_description.algo == 7 and odd.original_size == -5
        _, cells = table_of(next(iter(call(ch, "GetStockHistoryQuote"))))
        assert "bid" not in cells.headers
        kinds = [[v.WhichOneof("data_type") for v in r.values] for r in cells.data_table]
        assert set(kinds[2][1:]) == {"null_value"} and set(kinds[3][1:]) == {None}
        assert len(kinds[5]) == len(cells.headers) - 1 and kinds[1][1] == "number"


def test_scripted_statuses_and_raw_messages(server):
    crafted = ["0a0161", "ff"]  # one valid ResponseData, then a malformed one
    server.command(
        "script",
        script={
            "methods": {
                "GetStockHistoryEod": [
                    {"status": {"code": "RESOURCE_EXHAUSTED", "after": 0}},
                    {"rows": 6, "chunk_rows": 2, "status": {"code": "UNAVAILABLE", "after": 2}},
                    {"rows": 2, "status": {"code": "INTERNAL", "details": "boom"}},
                    {"messages_hex": crafted},
                    {"messages_hex": crafted, "repeat": 3},
                ]
            }
        },
    )
    with channel(server) as ch:
        with pytest.raises(grpc.RpcError) as e:
            list(call(ch, "GetStockHistoryEod"))
        assert e.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
        got = []
        with pytest.raises(grpc.RpcError) as e:
            for b in call(ch, "GetStockHistoryEod"):
                got.append(b)
        assert e.value.code() == grpc.StatusCode.UNAVAILABLE and len(got) == 2
        got = []
        with pytest.raises(grpc.RpcError) as e:
            for b in call(ch, "GetStockHistoryEod"):
                got.append(b)
        assert e.value.code() == grpc.StatusCode.INTERNAL and e.value.details() == "boom"
        assert len(got) == 1
        assert [b.hex() for b in call(ch, "GetStockHistoryEod")] == crafted
        assert [b.hex() for b in call(ch, "GetStockHistoryEod")] == crafted * 3
    statuses = [c["status"] for c in server.command("calls")]
    assert statuses == ["RESOURCE_EXHAUSTED", "UNAVAILABLE", "INTERNAL", "OK", "OK"]


def test_session_check_and_refresh(server):
    server.command("script", script={"session": "current"})
    with channel(server) as ch:
        with pytest.raises(grpc.RpcError) as e:
            list(call(ch, "GetCalendarOpenToday", session="stale"))
        assert e.value.code() == grpc.StatusCode.UNAUTHENTICATED
        assert len(list(call(ch, "GetCalendarOpenToday", session="current"))) == 1
        server.command("set_session", session="renewed")
        with pytest.raises(grpc.RpcError):
            list(call(ch, "GetCalendarOpenToday", session="current"))
        assert len(list(call(ch, "GetCalendarOpenToday", session="renewed"))) == 1


def test_delays_deadline_and_cancellation_are_recorded(server):
    server.command(
        "script",
        script={"calls": [{"delay_ms_before": 3000}, {"rows": 4, "chunk_rows": 1, "delay_ms_between": 200}]},
    )
    with channel(server) as ch:
        with pytest.raises(grpc.RpcError) as e:
            list(call(ch, "GetIndexHistoryPrice", timeout=0.3))
        assert e.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
        stream = call(ch, "GetIndexHistoryPrice", timeout=None)
        next(stream)
        stream.cancel()
    import time

    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        calls = server.command("calls")
        if all(c["cancelled"] for c in calls):
            break
        time.sleep(0.05)
    assert [c["cancelled"] for c in calls] == [True, True]
    # grpc-timeout carries a whole number of its unit; the client sends a deadline under a second
    # in milliseconds, rounded up, so the server may see up to one millisecond more than asked.
    assert 0 < calls[0]["time_remaining"] <= 0.3 + 0.001 and calls[1]["time_remaining"] is None
    assert calls[1]["messages_sent"] < 4


def test_drop_mid_stream_and_corrupt_chunks(server):
    server.command(
        "script",
        script={
            "calls": [
                {"rows": 5, "chunk_rows": 1, "drop_after": 2},
                {"rows": 3, "chunk_rows": 1, "corrupt": "payload", "corrupt_chunk": 1},
                {"rows": 3, "chunk_rows": 1, "corrupt": "message"},
            ]
        },
    )
    with channel(server) as ch:
        got = []
        with pytest.raises(grpc.RpcError) as e:
            for b in call(ch, "GetOptionHistoryTrade"):
                got.append(b)
        assert e.value.code() == grpc.StatusCode.UNAVAILABLE and len(got) == 2
    with channel(server) as ch:
        bodies = list(call(ch, "GetOptionHistoryTrade"))
        table_of(bodies[0])
        with pytest.raises(zstandard.ZstdError):
            table_of(bodies[1])
        bodies = list(call(ch, "GetOptionHistoryTrade"))
        with pytest.raises(Exception):
            pb().ResponseData.FromString(bodies[0])
    assert server.command("calls")[0]["dropped"]
