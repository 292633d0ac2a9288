"""decode_response_bytes: recorded ResponseData chunks back to the typed list of their endpoint.
Recordings are the historical stand-in's own answers (testing/peers/hadrim), so the rows are
those of its synthetic tables."""

import sys

import pytest
import quotarch
import zstandard
from hadrim import schema, server
from peers import REPO

sys.path.insert(0, str(REPO / "core" / "endpoints"))
import model  # noqa: E402

TABLE = model.load(REPO / "core" / "endpoints" / "endpoints.toml")
TYPED = [e for e in TABLE.endpoints if e.kind == "builder"]
LISTS = [e.name for e in TABLE.endpoints if e.kind == "list"]
decode = quotarch.decode_response_bytes


def rows(ticks):
    """Tick objects compare by identity; their reprs show every field."""
    return [repr(t) for t in ticks]


def record(endpoint, **plan):
    method = next(e.method for e in TABLE.endpoints if e.name == endpoint)
    return server.built_messages(method, plan)


def response(table, compress=True):
    m = schema.pb2()
    payload = table.SerializeToString()
    data = zstandard.ZstdCompressor().compress(payload) if compress else payload
    msg = m.ResponseData(compressed_data=data, original_size=len(payload))
    msg.compression_description.CopyFrom(m.CompressionDescription(algo=1 if compress else 0))
    return msg.SerializeToString()


def unknown(name):
    """The text names every endpoint there is, in table order, instead of a build step."""
    return (f"decode_response_bytes: unknown endpoint `{name}` (known endpoints: "
            + ", ".join(e.name for e in TYPED) + ")")


def test_the_table_has_53_typed_and_8_list_endpoints():
    assert len(TYPED) == 53 and len(LISTS) == 8


@pytest.mark.parametrize("e", TYPED, ids=lambda e: e.name)
def test_every_typed_endpoint_decodes_an_empty_and_a_chunked_recording(e):
    cls = getattr(quotarch, f"{e.tick}List")
    empty = decode(e.name, [])
    assert type(empty) is cls and len(empty) == 0
    got = decode(e.name, record(e.name, rows=10, chunk_rows=4))
    assert type(got) is cls and len(got) == 10


def test_values_and_chunk_forms():
    chunks = record("stock_history_quote", rows=7, chunk_rows=3)
    got = decode("stock_history_quote", chunks)
    assert [t.ms_of_day for t in got] == [34200000 + i * 1000 for i in range(7)]
    assert [t.bid for t in got] == [(18000000 + i) / 100 for i in range(7)]
    assert {t.date for t in got} == {20240102}
    as_is = rows(got)
    # Keyword call, other buffers, int sequences and a tuple of them decode alike.
    for form in (
        [bytearray(c) for c in chunks],
        [memoryview(c) for c in chunks],
        tuple(list(c) for c in chunks),
    ):
        assert rows(decode(endpoint="stock_history_quote", chunks=form)) == as_is
    # Uncompressed chunks and absent compression descriptions too.
    assert rows(decode("stock_history_quote", record("stock_history_quote", rows=7, chunk_rows=3,
                                                      compression="none"))) == as_is
    assert rows(decode("stock_history_quote", record("stock_history_quote", rows=7,
                                                      compression="absent"))) == as_is


@pytest.mark.parametrize("name", [*LISTS, "Stock_History_Quote", "STOCK_HISTORY_QUOTE",
                                  " stock_history_quote", "stock_history_quote ", "", "stock"])
def test_list_case_and_blank_variants_are_unknown_before_any_chunk_is_read(name):
    with pytest.raises(ValueError) as ei:
        decode(name, [b"\x0f\xff\xff"])
    assert str(ei.value) == unknown(name)


@pytest.mark.parametrize("endpoint, chunks, text", [
    (1, [], "argument 'endpoint': 'int' object is not an instance of 'str'"),
    ("stock_history_quote", "abc", "argument 'chunks': Can't extract `str` to a list of byte strings"),
    ("stock_history_quote", 5, "argument 'chunks': 'int' object is not an instance of 'Sequence'"),
    ("stock_history_quote", (b for b in []), "argument 'chunks': 'generator' object is not an instance of 'Sequence'"),
    ("stock_history_quote", ["ab"], "argument 'chunks': Can't extract `str` to `bytes`"),
    ("stock_history_quote", [None], "argument 'chunks': 'None' is not an instance of 'bytes'"),
    ("stock_history_quote", [[1, "x"]], "argument 'chunks': 'str' object cannot be interpreted as an integer"),
    ("stock_history_quote", b"\x01", "argument 'chunks': 'int' object is not an instance of 'bytes'"),
])
def test_argument_errors_name_the_argument(endpoint, chunks, text):
    with pytest.raises(TypeError) as ei:
        decode(endpoint, chunks)
    assert str(ei.value) == text


def test_bytes_out_of_range_and_missing_arguments():
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        decode("stock_history_quote", [[0, 256]])
    with pytest.raises(TypeError):
        decode("stock_history_quote")


def test_headers_of_the_first_chunk_that_has_any_name_every_row():
    m = schema.pb2()
    whole = m.DataTable.FromString(server.tables.build_chunks("GetStockHistoryQuote", {"rows": 6})[0])
    first = m.DataTable(data_table=whole.data_table[:2])  # rows, no headers
    second = m.DataTable(headers=whole.headers, data_table=whole.data_table[2:])
    expect = rows(decode("stock_history_quote", [response(whole)]))
    assert rows(decode("stock_history_quote", [response(first), response(second)])) == expect
    # Empty header lists before and after change nothing; a later differing list is dropped.
    drifted = m.DataTable(headers=list(reversed(whole.headers)), data_table=whole.data_table[4:])
    mixed = [response(m.DataTable()), response(first), response(m.DataTable(headers=whole.headers,
             data_table=whole.data_table[2:4])), response(drifted)]
    assert rows(decode("stock_history_quote", mixed)) == expect
    # The stand-in's drifting answer (last two headers swapped from chunk 1 on) reads as the
    # straight one.
    straight = decode("stock_history_quote", record("stock_history_quote", rows=9, chunk_rows=4))
    drift = decode("stock_history_quote",
                   record("stock_history_quote", rows=9, chunk_rows=4, drift=True))
    assert rows(drift) == rows(straight)


def test_chunk_errors_carry_their_position():
    good = record("stock_history_quote", rows=3)
    with pytest.raises(ValueError) as ei:
        decode("stock_history_quote", good + [b"\x0f\xff\xff"])
    assert str(ei.value).startswith(
        "decode_response_bytes: chunk 1 is not a valid proto::ResponseData: "
        "failed to decode Protobuf message: ")
    bad = record("stock_history_quote", rows=9, chunk_rows=4, corrupt="payload", corrupt_chunk=2)
    with pytest.raises(RuntimeError, match=r"^decode_response_bytes: chunk 2 decode failed: "):
        decode("stock_history_quote", bad)
    # Over the 4 MiB cap after decompression.
    m = schema.pb2()
    big = zstandard.ZstdCompressor().compress(b"\0" * (4 * 1024 * 1024 + 1))
    msg = m.ResponseData(compressed_data=big, original_size=0)
    msg.compression_description.CopyFrom(m.CompressionDescription(algo=1))
    with pytest.raises(RuntimeError, match=r"^decode_response_bytes: chunk 1 decode failed: "):
        decode("stock_history_quote", good + [msg.SerializeToString()])
    # A chunk error wins over a parser error of an earlier chunk.
    dropped = record("stock_history_quote", rows=3, drop_column="bid")
    with pytest.raises(ValueError, match="chunk 1 is not"):
        decode("stock_history_quote", dropped + [b"\x0f\xff\xff"])


def test_parser_errors_are_the_parser_text():
    chunks = record("stock_history_quote", rows=10, chunk_rows=4, drop_column="bid")
    with pytest.raises(RuntimeError) as ei:
        decode("stock_history_quote", chunks)
    m = schema.pb2()
    headers = ",".join(m.DataTable.FromString(server.tables.build_chunks(
        "GetStockHistoryQuote", {"rows": 1, "drop_column": "bid"})[0]).headers)
    # The row count is that of the whole answer, not of the chunk that failed.
    assert str(ei.value) == (f"required column `bid` missing from 10-row DataTable; "
                             f"available headers: {headers}")
    # No rows: nothing is missing.
    assert len(decode("stock_history_quote", record("stock_history_quote", rows=0,
                                                    drop_column="bid"))) == 0
    with pytest.raises(RuntimeError, match=r"^column \d+: expected .*, got Text$"):
        decode("stock_history_quote", [response(_text_in_bid())])


def _text_in_bid():
    m = schema.pb2()
    t = m.DataTable.FromString(server.tables.build_chunks("GetStockHistoryQuote", {"rows": 2})[0])
    col = list(t.headers).index("bid")
    t.data_table[1].values[col].CopyFrom(m.DataValue(text="x"))
    return t


def test_docstring_and_signature():
    assert decode.__text_signature__ == "(endpoint, chunks)"
    assert "ValueError" in decode.__doc__


# ---- a recording against the live answer --------------------------------------------------

ACCESS_KEY = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f"
# A valid value of every required parameter of the table's rows.
ARGUMENTS = {"symbol": "SPY", "symbols": ("SPY", "QQQ"), "expiration": "20250117",
             "date": "20240102", "start_date": "20240102", "end_date": "20240105",
             "time_of_day": "09:30:00", "request_type": "trade", "year": "2024"}


@pytest.fixture(scope="module")
def live_client():
    from peers import PeerProcess, environment

    galdor = PeerProcess("galdor/server.py", "--access-key", ACCESS_KEY)
    hadrim = PeerProcess("hadrim/server.py", "--tls")
    c = quotarch.Config.production()
    c.galdor_url = f"https://localhost:{galdor.port}/identity/terminal/auth_user"
    c.hadrim_host, c.hadrim_port = "localhost", hadrim.port
    try:
        with environment(dict(SSL_CERT_FILE=str(galdor.ca), VANTREL_GALDOR_ACCESS_KEY=ACCESS_KEY,
                              VANTREL_HADRIM_CA_FILE=str(hadrim.ca))):
            yield quotarch.QuotarchClient(quotarch.Credentials("user@example.com", "secret"), c), hadrim
    finally:
        hadrim.stop()
        galdor.stop()


@pytest.mark.parametrize("e", TYPED, ids=lambda e: e.name)
def test_a_recording_decodes_to_the_live_clients_buffered_answer(live_client, e):
    client, hadrim = live_client
    # Several chunks and null cells; a drifting answer stays out (it fails live and reads
    # straight from a recording).
    plan = {"rows": 11, "chunk_rows": 4, "nulls": 5}
    hadrim.command("script", script={"default": plan})
    live = getattr(client, e.name)(*(ARGUMENTS[p] for p in e.required))
    assert len(live) == 11 and rows(decode(e.name, record(e.name, **plan))) == rows(live)
