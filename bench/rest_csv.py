"""`option_history_quote_with_fallback` under RestAlways, end to end from the REST stand-in into a
`QuoteTickList`, beside urllib fetching the same URL plus `pandas.read_csv` of the body.

One run, one ratio (quotarch time over baseline time: below 1 means the module is faster), best of
a few calls each. The stand-in answers one literal body, so its own CSV generation stays out.

    .venv/bin/python bench/rest_csv.py [rows]
"""

import io
import os
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "tests"))

import pandas  # noqa: E402
from peers import PeerProcess  # noqa: E402

import quotarch  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
KEY = "3f2b8c1e-9d4a-4e7b-8c6f-1a2b3c4d5e6f"
COLUMNS = ["ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size",
           "ask_exchange", "ask", "ask_condition", "date"]


def body(rows):
    lines = [",".join(COLUMNS + ["symbol", "expiration", "strike", "right"])]
    for r in range(rows):
        price = f"{(r % 4096) / 16 + 0.0625:.4f}"
        small = str(r % 97)
        lines.append(f"{34_200_000 + r},{small},{small},{price},{small},{small},{small},{price},"
                     f"{small},20240102,SPY,20240119,480.0,C")
    return "\n".join(lines) + "\n"


def best(fn, n=3):
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        rows = len(fn())
        out.append(time.perf_counter() - t0)
        if rows != ROWS:
            raise SystemExit(f"got {rows} rows, not {ROWS}")
    return min(out)


def main():
    galdor = PeerProcess("galdor/server.py", "--access-key", KEY)
    hadrim = PeerProcess("hadrim/server.py", "--tls")
    rest = PeerProcess("rest/server.py")
    os.environ.update(SSL_CERT_FILE=str(galdor.ca), VANTREL_GALDOR_ACCESS_KEY=KEY,
                      VANTREL_HADRIM_CA_FILE=str(hadrim.ca))
    try:
        text = body(ROWS)
        rest.command("configure", body=text, timeout=120)
        base = f"http://127.0.0.1:{rest.port}"
        c = quotarch.Config.production()
        c.galdor_url = f"https://localhost:{galdor.port}/identity/terminal/auth_user"
        c.hadrim_host, c.hadrim_port = "localhost", hadrim.port
        c.with_rest_fallback(quotarch.FallbackPolicy.rest_always(base))
        client = quotarch.QuotarchClient(quotarch.Credentials("u@example.com", "pw"), c)
        url = (base + "/v3/option/history/quote?symbol=SPY&expiration=20240119"
               "&start_date=20240102&end_date=20240102&format=csv")

        def ours():
            return client.option_history_quote_with_fallback("SPY", "20240119", "20240102")

        def baseline():
            with urllib.request.urlopen(url) as r:
                return pandas.read_csv(io.BytesIO(r.read()))

        a, b = best(ours), best(baseline)
        print(f"{ROWS:,} quote rows, {len(text) / 1e6:.1f} MB of CSV from the REST stand-in")
        print(f"  option_history_quote_with_fallback: {ROWS / a / 1e6:.2f}M rows/s, "
              f"{a / b:.2f}x the time of urllib + pandas.read_csv")
    finally:
        rest.stop()
        hadrim.stop()
        galdor.stop()


if __name__ == "__main__":
    main()
