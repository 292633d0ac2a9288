"""quotarch.util lookups beside the same lookups in plain Python, in one run.

The baseline is what a caller would write without the module: a tuple of names indexed by the
code after a bounds check. Both loops make the same 1M calls over the same codes (in range and
out of range); the ratio is quotarch time / Python time, so below 1 means the module is faster.

    .venv/bin/python bench/util_lookup.py [calls]
"""

import sys
import time

from quotarch import util

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000

EXCHANGES = tuple(util.exchange_name(c) for c in range(78))
CONDITIONS = tuple(util.condition_name(c) for c in range(149))
FIRM = tuple(util.is_firm(c) for c in range(75))


def py_exchange_name(code):
    return EXCHANGES[code] if 0 <= code < len(EXCHANGES) else "UNKNOWN"


def py_condition_name(code):
    return CONDITIONS[code] if 0 <= code < len(CONDITIONS) else "UNKNOWN"


def py_is_firm(code):
    return FIRM[code] if 0 <= code < len(FIRM) else False


CODES = [(i * 7919) % 160 - 5 for i in range(1024)]  # a spread over -5..154


def run(fn):
    codes = CODES
    n = len(codes)
    start = time.perf_counter()
    for i in range(CALLS):
        fn(codes[i % n])
    return time.perf_counter() - start


def main():
    pairs = [
        ("exchange_name", util.exchange_name, py_exchange_name),
        ("condition_name", util.condition_name, py_condition_name),
        ("is_firm", util.is_firm, py_is_firm),
    ]
    for _, native, plain in pairs:
        assert [native(c) for c in CODES] == [plain(c) for c in CODES]
    print(f"{CALLS} calls each; ratio = quotarch / plain Python (lower is faster)")
    print(f"{'lookup':<16}{'quotarch s':>12}{'python s':>12}{'ratio':>8}")
    for name, native, plain in pairs:
        t_native = min(run(native) for _ in range(3))
        t_plain = min(run(plain) for _ in range(3))
        print(f"{name:<16}{t_native:>12.3f}{t_plain:>12.3f}{t_native / t_plain:>8.2f}")


if __name__ == "__main__":
    main()
