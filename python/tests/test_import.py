"""What `import quotarch` gives: the names in registration order, the submodule, the same
objects on a second execution of the module, and the exception hierarchy."""

import builtins
import subprocess
import sys
import textwrap

import pytest

import quotarch
from module_names import PENDING, REGISTRATION_ORDER


def test_all_lists_the_registered_names_in_order():
    assert quotarch.__all__ == [n for n in REGISTRATION_ORDER if n not in PENDING]
    for name in quotarch.__all__:
        assert hasattr(quotarch, name), name


def test_no_version_attribute_and_test_hooks_stay_private():
    assert not hasattr(quotarch, "__version__")
    for hook in ("_emit_log", "_coerce", "_strevo_noop_latencies"):
        assert callable(getattr(quotarch, hook))
        assert hook not in quotarch.__all__


def test_second_execution_under_warnings_as_errors_gives_the_same_objects():
    script = textwrap.dedent(
        """
        import sys
        import quotarch as first
        del sys.modules["quotarch"]
        import quotarch as second
        assert first is not second
        assert second.__all__ == first.__all__
        for name in first.__all__:
            a, b = getattr(first, name), getattr(second, name)
            if isinstance(a, type):
                assert a is b, name  # classes and exceptions are made once per process
            elif isinstance(a, str):
                assert a == b, name
        print("ok")
        """
    )
    proc = subprocess.run(
        [sys.executable, "-W", "error", "-c", script], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


EXCEPTIONS = [
    ("VantrelError", Exception),
    ("AuthenticationError", "VantrelError"),
    ("InvalidCredentialsError", "AuthenticationError"),
    ("SubscriptionError", "VantrelError"),
    ("RateLimitError", "VantrelError"),
    ("SchemaMismatchError", "VantrelError"),
    ("NetworkError", "VantrelError"),
    ("TimeoutError", "VantrelError"),
    ("NoDataFoundError", "VantrelError"),
    ("StreamError", "VantrelError"),
]


def test_exception_hierarchy():
    for name, base in EXCEPTIONS:
        cls = getattr(quotarch, name)
        base = base if isinstance(base, type) else getattr(quotarch, base)
        assert cls.__bases__ == (base,), name
        assert cls.__module__ == "quotarch" and cls.__name__ == name
    assert not issubclass(quotarch.TimeoutError, builtins.TimeoutError)
    assert not issubclass(quotarch.TimeoutError, OSError)


def test_the_modules_thread_local_data_sits_in_the_loaders_static_reserve():
    """The module's thread-local block is small and asked for in the static reserve: the loader
    places it there when the module is loaded, so no thread's first call into the module waits on
    a lazy allocation that ends the process when memory is short. It still loads after the
    data-frame libraries have taken their own share of the reserve."""
    path = quotarch.__file__
    dynamic = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True, check=True).stdout
    assert "STATIC_TLS" in dynamic
    segments = subprocess.run(["readelf", "-lW", path], capture_output=True, text=True, check=True).stdout
    (tls,) = [line.split() for line in segments.splitlines() if line.split()[:1] == ["TLS"]]
    assert int(tls[5], 16) <= 512, "bytes of thread-local data"
    subprocess.run([sys.executable, "-c", "import numpy, pandas, polars, pyarrow; import quotarch"], check=True)
