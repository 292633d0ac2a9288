"""A historical service that went away and now refuses connections: the error a call ends with
says that the reconnect was refused, not only that the old connection was closed."""

import socket

import pytest

import quotarch
from client_stand_ins import ACCESS_KEY, CREDS


def test_a_refused_reconnect_is_named_in_the_error(start_peer, monkeypatch):
    galdor = start_peer("galdor/server.py", "--access-key", ACCESS_KEY)
    hadrim = start_peer("hadrim/server.py", "--tls")
    for k, v in {"SSL_CERT_FILE": str(galdor.ca), "VANTREL_GALDOR_ACCESS_KEY": ACCESS_KEY,
                 "VANTREL_HADRIM_CA_FILE": str(hadrim.ca)}.items():
        monkeypatch.setenv(k, v)
    c = quotarch.Config.production()
    c.galdor_url = f"https://localhost:{galdor.port}/identity/terminal/auth_user"
    c.hadrim_host, c.hadrim_port = "localhost", hadrim.port
    # Two channels and two attempts, a second apart: the second attempt runs on the other
    # channel, after the first channel's reconnect was refused.
    c.concurrent_requests = 2
    c.retry_max_attempts = 2
    c.retry_initial_delay_ms = c.retry_max_delay_ms = 1000
    c.retry_jitter = False
    client = quotarch.HadrimClient(CREDS, c)
    assert len(client.stock_history_eod("AAPL", "20240101", "20240301")) > 0

    port = hadrim.port
    hadrim.stop()
    # The port stays ours, bound and not listening: freed, it could be taken by another process,
    # or be picked as a connect's own source port.
    with socket.socket() as held:
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        held.bind(("127.0.0.1", port))
        with pytest.raises(quotarch.NetworkError) as failed:
            client.stock_history_eod("AAPL", "20240101", "20240301")
    assert str(failed.value) == (
        "transport error (connection_closed): h2 connection closed: connection closed by peer; "
        f"reconnecting failed: tcp connect to localhost:{port}: Connection refused")
