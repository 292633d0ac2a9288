"""The scripted raw HTTP/2 peer itself, driven by a plain h2 client: each scenario puts exactly the
frames it promises on the wire, its messages are ResponseData, and it records what the client
sent."""

import socket
import ssl
import struct

import h2.config
import h2.connection
import h2.events
import pytest
from hadrim import schema


@pytest.fixture(scope="module")
def h2raw():
    from peers import PeerProcess

    with PeerProcess("h2raw/server.py") as p:
        yield p


@pytest.fixture
def peer(h2raw):
    h2raw.command("reset")
    return h2raw


def call(port, *, ca=None, reset_after_data=False, timeout=10.0):
    """One gRPC-shaped POST; returns what came back as a list of (kind, value) and the client."""
    sock = socket.create_connection(("127.0.0.1", port))
    if ca is not None:
        ctx = ssl.create_default_context(cafile=str(ca))
        ctx.set_alpn_protocols(["h2"])
        sock = ctx.wrap_socket(sock, server_hostname="localhost")
    conn = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=True, header_encoding=None, validate_inbound_headers=False)
    )
    conn.initiate_connection()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(
        sid,
        [
            (b":method", b"POST"),
            (b":scheme", b"https" if ca else b"http"),
            (b":path", b"/BetaEndpoints.BetaKestrium/GetStockListSymbols"),
            (b":authority", b"localhost"),
            (b"te", b"trailers"),
            (b"content-type", b"application/grpc+proto"),
        ],
    )
    conn.send_data(sid, b"\x00\x00\x00\x00\x02\x12\x00", end_stream=True)
    sock.sendall(conn.data_to_send())
    sock.settimeout(timeout)
    seen = []
    with sock:
        while not seen or seen[-1][0] not in ("end", "trailers", "rst", "goaway", "eof", "reset"):
            try:
                data = sock.recv(65536)
            except ConnectionResetError:
                seen.append(("reset", None))
                break
            if not data:
                seen.append(("eof", None))
                break
            for e in conn.receive_data(data):
                if isinstance(e, h2.events.ResponseReceived):
                    seen.append(("head", [(k.decode(), v.decode()) for k, v in e.headers]))
                elif isinstance(e, h2.events.DataReceived):
                    seen.append(("data", e.data))
                    conn.acknowledge_received_data(e.flow_controlled_length, sid)
                    if reset_after_data:
                        conn.reset_stream(sid, 8)
                        seen.append(("rst", "sent"))
                elif isinstance(e, h2.events.TrailersReceived):
                    seen.append(("trailers", [(k.decode(), v.decode()) for k, v in e.headers]))
                elif isinstance(e, h2.events.StreamEnded) and seen[-1][0] != "trailers":
                    seen.append(("end", None))
                elif isinstance(e, h2.events.StreamReset):
                    seen.append(("rst", int(e.error_code)))
                elif isinstance(e, h2.events.ConnectionTerminated):
                    seen.append(("goaway", (int(e.error_code), e.last_stream_id)))
                if seen and seen[-1][0] == "rst":
                    break
            sock.sendall(conn.data_to_send())
    return seen


def frames(data):
    """The gRPC frames of a byte run, as (flag, declared length, body)."""
    out = []
    while data:
        flag, length = struct.unpack(">BI", data[:5])
        out.append((flag, length, data[5 : 5 + length]))
        data = data[5 + length :]
    return out


def shape(seen):
    """Kinds in order, DATA frames by their size."""
    return [len(v) if k == "data" else k for k, v in seen]


OK = [("grpc-status", "0")]
HEAD = [(":status", "200"), ("content-type", "application/grpc")]


@pytest.mark.parametrize(
    "plan, expected_shape, last",
    [
        ({"scenario": "messages", "count": 2}, ["head", 16, 16, "trailers"], OK),
        ({"scenario": "split", "count": 2, "cuts": [2, 4, 9]}, ["head", 2, 2, 5, 23, "trailers"], OK),
        ({"scenario": "coalesced", "count": 3}, ["head", 48, "trailers"], OK),
        ({"scenario": "mid_frame", "cut": 3, "grpc_status": "5"}, ["head", 16, 3, "trailers"], [("grpc-status", "5")]),
        ({"scenario": "no_trailers", "count": 2}, ["head", 16, 16, "end"], None),
        ({"scenario": "status", "grpc_status": " 5", "grpc_message": "a%20b"}, ["head", 16, "trailers"],
         [("grpc-status", " 5"), ("grpc-message", "a%20b")]),
        ({"scenario": "rst_stream", "error_code": 2}, ["head", 16, "rst"], 2),
        ({"scenario": "goaway", "error_code": 0, "last_stream_id": 0}, ["head", 16, "goaway"], (0, 0)),
        ({"scenario": "abrupt_close"}, ["head", 16, "eof"], None),
        ({"scenario": "abrupt_close", "reset": True}, ["head", 16, "reset"], None),
    ],
)
def test_scenarios_put_exactly_their_frames_on_the_wire(peer, plan, expected_shape, last):
    peer.command("script", script={"default": plan})
    seen = call(peer.port)
    assert shape(seen) == expected_shape
    assert seen[0][1] == HEAD
    assert seen[-1][1] == last
    body = b"".join(v for k, v in seen if k == "data")
    whole = frames(body[: len(body) - (3 if plan["scenario"] == "mid_frame" else 0)])
    rd = schema.pb2().ResponseData
    for i, (flag, length, msg) in enumerate(whole):
        assert (flag, length) == (0, len(msg))
        parsed = rd.FromString(msg)
        assert (parsed.compressed_data, parsed.original_size) == (b"chunk-%d" % i, i + 1)


@pytest.mark.parametrize("length", [0, 2, 127, 130, 16384, 70000])
def test_a_sized_frame_is_a_response_data_of_exactly_that_length(peer, length):
    peer.command("script", script={"default": {"scenario": "frame", "length": length}})
    seen = call(peer.port)
    assert seen[-1] == ("trailers", OK)
    [(flag, declared, msg)] = frames(b"".join(v for k, v in seen if k == "data"))
    assert (flag, declared, len(msg)) == (0, length, length)
    schema.pb2().ResponseData.FromString(msg)  # parses


def test_heads_without_a_body(peer):
    peer.command(
        "script",
        script={
            "calls": [
                {"scenario": "http_status", "status": 503},
                {"scenario": "trailers_only", "grpc_status": "7", "grpc_message": "no%20such%20symbol"},
                {"scenario": "trailers_only", "grpc_status": "0", "content_type": None},
            ]
        },
    )
    assert call(peer.port) == [("head", [(":status", "503")]), ("end", None)]
    assert call(peer.port) == [
        ("head", HEAD + [("grpc-status", "7"), ("grpc-message", "no%20such%20symbol")]),
        ("end", None),
    ]
    assert call(peer.port) == [("head", [(":status", "200"), ("grpc-status", "0")]), ("end", None)]


def test_a_held_header_waits_for_the_client_and_records_its_reset(peer):
    peer.command("script", script={"default": {"scenario": "frame", "flag": 2, "body": False, "hold_ms": 20000}})
    seen = call(peer.port, reset_after_data=True, timeout=10)
    assert shape(seen) == ["head", 5, "rst"]
    assert seen[1][1] == b"\x02\x00\x00\x00\x10"
    [record] = peer.command("calls")
    assert (record["client_reset"], record["outcome"]) == (8, "reset_by_client")


@pytest.fixture(scope="module")
def h2raw_tls():
    from peers import PeerProcess

    with PeerProcess("h2raw/server.py", "--tls") as p:
        yield p


@pytest.mark.parametrize("tls", [False, True])
def test_records_what_the_client_sent(request, tls):
    peer = request.getfixturevalue("h2raw_tls" if tls else "h2raw")
    peer.command("reset")
    peer.command("script", script={"default": {"scenario": "stream", "total_bytes": 300_000, "message_size": 16384}})
    seen = call(peer.port, ca=peer.ca if tls else None)
    assert seen[-1] == ("trailers", OK)
    body = b"".join(v for k, v in seen if k == "data")
    [record] = peer.command("calls")
    [conn] = peer.command("connections")
    assert [h[0] for h in record["headers"]] == [":method", ":scheme", ":path", ":authority", "te", "content-type"]
    assert record["grpc_timeout"] is None
    assert record["body_hex"] == "00000000021200"
    assert record["data_sent"] == len(body) > 65535
    # The h2 client announces its defaults and acknowledges every chunk: that credit, together with
    # the bytes sent when each WINDOW_UPDATE arrived, is what the peer keeps.
    assert conn["settings"] and conn["preface"] and conn["start_frames"][0] == "SETTINGS"
    assert "WINDOW_UPDATE" not in conn["start_frames"]
    for updates in (record["window_updates"], conn["window_updates"]):
        assert len(updates) > 1 and sum(inc for _, inc in updates) <= len(body)
        assert all(before <= after for (before, _), (after, _) in zip(updates, updates[1:]))
    assert conn["alpn"] == ("h2" if tls else None)


def test_a_connection_closed_before_settings_gets_no_byte(peer):
    peer.command("close_before_settings", count=1)
    assert call(peer.port) in ([("eof", None)], [("reset", None)])
    assert call(peer.port)[-1] == ("trailers", OK)  # only the next connection was armed
    first, second = peer.command("connections")
    assert (first["preface"], first["closed"]) == (True, "before settings")
    assert second["closed"] != "before settings"
