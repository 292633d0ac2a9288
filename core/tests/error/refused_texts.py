"""Compiles refused_texts.cpp once per kind of text: with literals it must compile cleanly, with
any other kind every line marked "refused" must be an error; with KEPT (literals, and the block
that keeps borrowed texts past their statement) every line marked "kept" must be.

  refused_texts.py COMPILER SOURCE KIND [-Idir ...]
"""

import re
import subprocess
import sys


def main() -> int:
    compiler, source, kind, *includes = sys.argv[1:]
    command = [compiler, "-std=c++20", "-fsyntax-only", "-fmax-errors=0", f"-DTEXT_{kind}",
               *includes, source]
    run = subprocess.run(command, capture_output=True, text=True)
    if kind == "LITERAL":
        if run.returncode != 0:
            print("the literals do not compile:\n" + run.stderr)
            return 1
        return 0
    if run.returncode == 0:
        print(f"a {kind} text compiled")
        return 1
    mark = "// kept" if kind == "KEPT" else "// refused"
    with open(source, encoding="utf-8") as f:
        marked = [n for n, line in enumerate(f, 1) if line.rstrip().endswith(mark)]
    # An error inside the TEXT macro is reported where the macro is defined, the line that used
    # it in the diagnostic's notes: a marked line is refused when a diagnostic names it.
    name = re.escape(source.rsplit("/", 1)[-1])
    failed = {int(m) for m in re.findall(rf"{name}:(\d+):\d+:", run.stderr)}
    missed = [n for n in marked if n not in failed]
    if missed:
        print(f"a {kind} text is taken at line(s) {missed}:\n" + run.stderr[-4000:])
        return 1
    print(f"{len(marked)} sites refuse a {kind} text")
    return 0


if __name__ == "__main__":
    sys.exit(main())
