"""A TLS 1.2 server that asks each client for a renegotiation as soon as the first handshake of
the connection is done: `openssl s_server -tls1_2` run as a child process, told "r" (renegotiate)
on its input at that moment. It speaks no protocol of its own: whatever a client sends is read
and dropped. A client that refuses renegotiation sends one ClientHello on the connection (the
server then ends it), one that accepts sends a second.

    python testing/peers/renegotiate/server.py [common options]

Announcement: {"port", "ca", "spki_sha256"} (the certificate names localhost and 127.0.0.1 and is
signed by the peer's CA; the SHA-256 of its key's DER SubjectPublicKeyInfo for a pin).

Control commands:
  hellos    the ClientHellos of each connection so far, in order: [1, 2, ...], once every
            connection has closed (waits at most {"timeout": seconds}, default 30)
  asked     how many renegotiations were asked for
"""

from __future__ import annotations

import hashlib
import subprocess
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from common import Peer, base_arguments, serve  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402


def main() -> int:
    args = base_arguments("TLS server that asks for renegotiation").parse_args()
    peer = Peer("renegotiate", args)
    tls = peer.tls()
    key = serialization.load_pem_private_key(tls.key_pem, password=None)
    spki = key.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    server = subprocess.Popen(
        # Line-buffered, so that each line is read as it is written.
        ["stdbuf", "-oL", "openssl", "s_server", "-tls1_2", "-msg",
         "-accept", f"{args.host}:{args.port}",
         "-cert", str(tls.cert_path), "-key", str(tls.key_path)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
    )
    port = None
    for line in server.stdout:
        if line.startswith(b"ACCEPT"):
            port = int(line.rsplit(b":", 1)[1])
            break
    if port is None:
        server.kill()
        raise SystemExit("openssl s_server did not start")

    lock = threading.Condition()
    hellos: list[int] = []
    asked = [0]
    open_connection = [False]

    def read_output() -> None:
        for line in server.stdout:
            with lock:
                if line.startswith(b"<<< ") and line.rstrip().endswith(b"ClientHello"):
                    if open_connection[0]:
                        hellos[-1] += 1
                    else:
                        hellos.append(1)
                        open_connection[0] = True
                elif line.startswith(b"Secure Renegotiation IS"):  # the first handshake is done
                    asked[0] += 1
                    server.stdin.write(b"r\n")
                    server.stdin.flush()
                elif line.startswith(b"CONNECTION CLOSED"):
                    open_connection[0] = False
                    lock.notify_all()

    threading.Thread(target=read_output, name="s_server", daemon=True).start()

    def counts(cmd):
        with lock:
            lock.wait_for(lambda: not open_connection[0], timeout=float(cmd.get("timeout", 30)))
            return list(hellos)

    def asked_for(_cmd):
        with lock:
            return asked[0]

    def on_stop():
        server.kill()
        server.wait()

    info = {"port": port, "ca": str(tls.ca_path), "spki_sha256": hashlib.sha256(spki).hexdigest()}
    return serve(peer, info, on_stop, {"hellos": counts, "asked": asked_for})


if __name__ == "__main__":
    sys.exit(main())
