"""A flat-file server that refuses a pull with a huge text: what the refusal costs the client.
Each pull runs in a fresh child process, which reports its peak RSS (VmHWM) and the error's
length; the baseline is the same pull refused with a short text, in the same run.

    .venv/bin/python bench/flatfile_rejection.py [MiB]
"""

import json
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from flatfiles_stand_ins import stand_ins  # noqa: E402

MIB = int(sys.argv[1]) if len(sys.argv) > 1 else 16

CHILD = r"""
import json, quotarch, sys
c = quotarch.Config.production()
c.galdor_url, c.hadrim_host, c.hadrim_port = sys.argv[1], "localhost", int(sys.argv[2])
c.flatfiles_max_attempts = 1
client = quotarch.QuotarchClient(quotarch.Credentials("user@example.com", "secret"), c)
try:
    client.flat_files.option_quote("20240315")
    text = ""
except quotarch.VantrelError as e:
    text = str(e)
peak = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
print(json.dumps({"peak_kib": peak, "chars": len(text)}))
"""


def pull(flat, config, text):
    flat.command("reset")
    flat.command("script", scripts=[{"before": [{"code": 101, "text": text}]}])
    out = subprocess.run([sys.executable, "-c", CHILD, config.galdor_url, str(config.hadrim_port)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    with stand_ins(Path(tempfile.mkdtemp(prefix="bench-rejection-"))) as (_, _, flat, config):
        short = pull(flat, config, "no such day")
        huge = pull(flat, config, "no such day; " * (MIB * 1024 * 1024 // 13))
    print(f"refusal of {MIB} MiB: error text {huge['chars']} characters "
          f"(short refusal: {short['chars']})")
    print(f"peak RSS {huge['peak_kib'] / 1024:.1f} MB against {short['peak_kib'] / 1024:.1f} MB "
          f"for the short refusal: +{(huge['peak_kib'] - short['peak_kib']) / 1024:.1f} MB, "
          f"ratio {huge['peak_kib'] / short['peak_kib']:.3f}")


if __name__ == "__main__":
    main()
