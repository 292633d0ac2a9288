"""A Ctrl-C while `import quotarch` runs is the KeyboardInterrupt of the import, never an
ImportError that reads as a broken install: the module body calls Python code (`logging`,
`asyncio`) where the interrupt lands as often as not."""

import subprocess
import sys
import textwrap

from waiting import scaled

# The child sends itself SIGINT at the Nth audit event from the start of the import on: each
# event is a point where the interpreter runs Python code, so where a pending interrupt is
# raised. It reports how the import ended and how many events it saw.
CHILD = textwrap.dedent("""
    import os, signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with it ignored
    at = int(sys.argv[1])
    seen = []

    def hook(event, args):
        if seen or (event == "import" and args[0] == "quotarch"):
            seen.append(f"import {args[0]}" if event == "import" else event)
            if len(seen) == at:
                os.kill(os.getpid(), signal.SIGINT)

    sys.addaudithook(hook)
    try:
        import quotarch
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    except BaseException as e:
        print(type(e).__name__, repr(e.__cause__))
    else:
        print("imported", *seen, sep="\\n")
""")


def import_interrupted_at(n: int) -> list[str]:
    proc = subprocess.run([sys.executable, "-c", CHILD, str(n)], capture_output=True, text=True,
                          timeout=scaled(120))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_a_ctrl_c_at_any_moment_of_the_import_is_a_keyboard_interrupt():
    imported, *events = import_interrupted_at(0)
    assert imported == "imported"
    # From the module body's first import on (the binding library's start-up before it runs a
    # snippet of its own, which discards every error): the body, and the import's end after it.
    first = events.index("import logging") + 1
    moments = sorted({first, first + 1, first + 2, len(events) - 1, len(events),
                      *range(first, len(events), max(1, (len(events) - first) // 10))})
    outcomes = {n: import_interrupted_at(n) for n in moments}
    assert all(lines == ["KeyboardInterrupt"] for lines in outcomes.values()), outcomes
