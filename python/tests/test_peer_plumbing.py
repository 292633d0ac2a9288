"""The shared peer plumbing: announcement, TLS material, control loop, bounded lifetime."""

import os
import shutil
import socket
import ssl
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from peers import REPO, PeerError, PeerProcess
from waiting import wait_for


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


def test_the_historical_schema_writes_nothing_into_the_checkout(tmp_path):
    """The stand-ins run from a checkout that may take no writes (an installed copy): the
    historical service's generated classes are made in a temporary folder of their own, and
    nothing appears in the checkout (the suite may run as a user whom no mode bit stops, so the
    test looks at what was written rather than at a refusal)."""
    copy = tmp_path / "checkout"
    for rel in ("testing/peers/hadrim/__init__.py", "testing/peers/hadrim/schema.py",
                "core/src/proto/beta_endpoints.proto"):
        (copy / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(REPO / rel, copy / rel)
    before = sorted(p.relative_to(copy) for p in copy.rglob("*"))
    load = ("import sys; sys.path.insert(0, sys.argv[1]); from hadrim import schema; "
            "print(schema.methods()[0], schema.request_class('GetOptionHistoryQuote').__name__)")
    run = subprocess.run([sys.executable, "-B", "-c", load, str(copy / "testing" / "peers")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split()[1] == "OptionHistoryQuoteRequest"
    assert sorted(p.relative_to(copy) for p in copy.rglob("*")) == before


def ended(pid):
    """True once `pid` has exited (reaped or a zombie)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def test_peer_stops_when_its_starter_ends_though_a_child_of_it_holds_the_control_input():
    """A peer lives as long as the process that started it: a child that process forked inherits
    the peer's control input and keeps it open, yet the peer stops when its starter ends, long
    before its lifetime (an hour)."""
    starter = textwrap.dedent("""
        import os, sys
        sys.path.insert(0, sys.argv[1])
        from peers import PeerProcess
        peer = PeerProcess("common/echo.py", "--plain")
        if os.fork() == 0:
            sys.stdin.read()  # holds the peer's control input until the test lets it go
            os._exit(0)
        print(peer.info["pid"], flush=True)
        os._exit(0)
    """)
    proc = subprocess.Popen([sys.executable, "-c", starter, str(Path(__file__).parent)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        pid = int(proc.stdout.readline())
        assert proc.wait(60) == 0
        assert wait_for(lambda: ended(pid), timeout=30), "the peer outlived its starter"
    finally:
        proc.stdin.close()  # the forked child ends


@pytest.mark.parametrize("control", ["stdio", "none"])
def test_a_peer_whose_announcement_nobody_reads_stops_quietly(control):
    """The program that started a peer may be gone (a Ctrl-C) before the peer announces itself:
    the peer then stops at once, with no traceback of a broken pipe, while it exits or after."""
    read, write = os.pipe()
    os.close(read)  # nobody reads the announcement
    try:
        proc = subprocess.Popen(
            [sys.executable, str(REPO / "testing/peers/common/echo.py"), "--plain",
             "--control", control, "--log-level", "WARNING"],
            stdin=subprocess.PIPE, stdout=write, stderr=subprocess.PIPE, text=True)
    finally:
        os.close(write)
    try:
        status = proc.wait(timeout=60)  # its control input still open
        err = proc.stderr.read()
    finally:
        proc.kill()
        proc.stdin.close()
        proc.stderr.close()
    assert status == 0 and err == ""
