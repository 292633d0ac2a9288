"""Shared plumbing of the local stand-ins of the vendor's services.

Every peer is a script under testing/peers/<name>/ that starts on the loopback address (port 0 by
default), announces itself with one JSON line on stdout and stops by itself after a bounded time.
What a peer does between those two points is its own business; this package gives it:

- `make_tls_material`: a throw-away CA and a server certificate signed by it, made at start;
- `base_arguments`: the command-line options every peer understands;
- `serve`: announce, run the control loop on stdin, honour the lifetime and SIGTERM, clean up.

The announcement is a JSON object with at least "port" (and "ca", the CA file in PEM, when the
peer speaks TLS). It is printed to stdout and, with --ready-file, also written atomically to that
file. With --control stdio the peer then reads JSON commands from stdin, one per line, and answers
each with one JSON line on stdout; end of stdin stops the peer, so a crashed test leaves no peer.
"""

from .peer import Peer, base_arguments, serve
from .tls import TlsMaterial, make_tls_material

__all__ = ["Peer", "TlsMaterial", "base_arguments", "make_tls_material", "serve"]
