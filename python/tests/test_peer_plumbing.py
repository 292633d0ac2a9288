"""The shared peer plumbing: announcement, TLS material, control loop, bounded lifetime."""

import os
import socket
import ssl
import time

import pytest
from peers import PeerError, PeerProcess


def test_tls_peer_announces_port_and_ca_and_answers_commands(start_peer):
    peer = start_peer("common/echo.py")
    assert peer.ca is not None and peer.ca.exists()
    ctx = ssl.create_default_context(cafile=str(peer.ca))  # host-name check stays on
    with socket.create_connection(("127.0.0.1", peer.port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(b"ping")
            assert tls.recv(4) == b"ping"
    assert peer.command("connections") == 1
    with pytest.raises(PeerError, match="unknown command"):
        peer.command("no-such-command")
    assert peer.command("ping") == "pong"  # a refused command leaves the peer running


def test_peer_stops_on_eof_and_removes_its_workdir(start_peer):
    peer = start_peer("common/echo.py", "--plain")
    assert "ca" not in peer.info
    workdir = peer.info["workdir"]
    assert peer.stop() == 0
    assert not os.path.exists(workdir)


def test_peer_stops_by_itself_after_its_lifetime():
    peer = PeerProcess("common/echo.py", "--plain", lifetime=0.5)
    deadline = time.monotonic() + 20
    while peer.alive() and time.monotonic() < deadline:
        time.sleep(0.05)
    try:
        assert not peer.alive()
    finally:
        peer.stop()
