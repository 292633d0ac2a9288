"""The local stand-ins that the flat-file benches pull from: the login, the historical service
and the flat-file service, serving one blob as the day asked for."""

import contextlib
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "tests"))

from peers import PeerProcess  # noqa: E402

import quotarch  # noqa: E402

KEY = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f"


def rss():
    """This process's resident bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@contextlib.contextmanager
def stand_ins(work: Path):
    """The three stand-ins, this process's environment set for them (and so a child's), and a
    configuration that reaches them: (galdor, hadrim, flat, config). They stop when the block
    ends."""
    galdor = PeerProcess("galdor/server.py", "--access-key", KEY)
    hadrim = PeerProcess("hadrim/server.py", "--tls")
    flat = PeerProcess("flatfiles/server.py")
    try:
        os.environ.update(SSL_CERT_FILE=str(galdor.ca), VANTREL_GALDOR_ACCESS_KEY=KEY,
                          VANTREL_HADRIM_CA_FILE=str(hadrim.ca), TMPDIR=str(work),
                          VANTREL_FLATFILES_PIN=f"localhost={flat.info['spki_sha256']}",
                          VANTREL_FLATFILES_ENDPOINTS=f"localhost:{flat.port}")
        c = quotarch.Config.production()
        c.galdor_url = f"https://localhost:{galdor.port}/identity/terminal/auth_user"
        c.hadrim_host, c.hadrim_port = "localhost", hadrim.port
        yield galdor, hadrim, flat, c
    finally:
        for p in (flat, hadrim, galdor):
            p.stop()


@contextlib.contextmanager
def flat_file_client(blob: Path, work: Path):
    """A QuotarchClient whose flat-file pulls get `blob`, its temporary files in `work`; the
    stand-ins stop when the block ends."""
    with stand_ins(work) as (_, _, flat, c):
        flat.command("serve_file", path=str(blob))
        yield quotarch.QuotarchClient(quotarch.Credentials("user@example.com", "secret"), c)
