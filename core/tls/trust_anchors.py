"""Turns a PEM bundle of root certificates into the C++ source of the built-in trust anchors.

    python trust_anchors.py BUNDLE.pem OUTPUT.cpp

The historical channels trust exactly these certificates; nothing is read from the system trust
store at run time. Every CERTIFICATE block of the bundle becomes one DER array, in bundle order,
with duplicates dropped. Anything else in the bundle (comments, other PEM blocks) is ignored.
"""

from __future__ import annotations

import base64
import binascii
import sys
from pathlib import Path

BEGIN = "-----BEGIN CERTIFICATE-----"
END = "-----END CERTIFICATE-----"


class BundleError(Exception):
    pass


def certificates(text: str) -> list[bytes]:
    out: list[bytes] = []
    seen: set[bytes] = set()
    body: list[str] | None = None
    for n, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if line == BEGIN:
            if body is not None:
                raise BundleError(f"line {n}: certificate not closed")
            body = []
        elif line == END:
            if body is None:
                raise BundleError(f"line {n}: end without begin")
            try:
                der = base64.b64decode("".join(body), validate=True)
            except binascii.Error as e:
                raise BundleError(f"line {n}: bad base64: {e}") from None
            if len(der) < 2 or der[0] != 0x30:
                raise BundleError(f"line {n}: not a DER certificate")
            if der not in seen:
                seen.add(der)
                out.append(der)
            body = None
        elif body is not None:
            body.append(line)
    if body is not None:
        raise BundleError("last certificate not closed")
    if not out:
        raise BundleError("no certificate in the bundle")
    return out


def source(certs: list[bytes], bundle: str) -> str:
    L = [
        f"// Generated from {bundle} by core/tls/trust_anchors.py. Do not edit.",
        '#include "hadrim/trust_anchors.h"',
        "",
        "namespace quotarch::hadrim {",
        "namespace {",
        "",
    ]
    for i, der in enumerate(certs):
        L.append(f"constexpr unsigned char kRoot{i}[] = {{")
        for k in range(0, len(der), 20):
            L.append("    " + ",".join(str(b) for b in der[k : k + 20]) + ",")
        L.append("};")
    L += ["", f"constexpr DerCertificate kRoots[{len(certs)}] = {{"]
    L += [f"    {{kRoot{i}, sizeof kRoot{i}}}," for i in range(len(certs))]
    L += [
        "};",
        "",
        "}  // namespace",
        "",
        "std::span<const DerCertificate> builtin_trust_anchors() noexcept {",
        "  return kRoots;",
        "}",
        "",
        "}  // namespace quotarch::hadrim",
        "",
    ]
    return "\n".join(L)


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    bundle = Path(argv[1])
    try:
        certs = certificates(bundle.read_text(encoding="ascii", errors="replace"))
    except (OSError, BundleError) as e:
        print(f"{bundle}: {e}", file=sys.stderr)
        return 1
    out = Path(argv[2])
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_name(out.name + ".tmp")
    tmp.write_text(source(certs, bundle.name))
    tmp.replace(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
