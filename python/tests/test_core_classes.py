"""Credentials, Config, FallbackPolicy and the string enums, and the exceptions that real
failures of the core raise through them."""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

import quotarch
from quotarch import Config, Credentials, FallbackPolicy, Interval, RateType, RequestType, Right, Venue, Version

# ---- exceptions raised by the core ---------------------------------------------------------


def test_core_failures_raise_their_class_with_the_message_as_only_argument(tmp_path):
    missing = tmp_path / "nope.txt"
    one_line = tmp_path / "one.txt"
    one_line.write_text("user@example.com\n")
    cases = [
        (lambda: Credentials.from_file(str(missing)), quotarch.VantrelError, str(missing)),
        (lambda: Credentials.from_file(str(one_line)), quotarch.InvalidCredentialsError,
         "creds.txt must contain at least 2 lines (email + password), got 1"),
        # Not one.txt, as the system would read for the name cut at the NUL.
        (lambda: Credentials.from_file(str(one_line) + "\0"), quotarch.VantrelError,
         "contains an embedded null byte"),
        (lambda: quotarch.all_greeks(100, 100, 0.05, 0, 0.5, 8, "x"), quotarch.VantrelError,
         "invalid option right: 'x'"),
    ]
    for call, cls, text in cases:
        with pytest.raises(quotarch.VantrelError) as e:
            call()
        assert type(e.value) is cls
        assert e.value.args == (str(e.value),)
        assert text in str(e.value)
        assert type(e.value).__module__ == "quotarch"


# ---- Credentials ---------------------------------------------------------------------------


def test_credentials_construction_and_repr():
    c = Credentials("  User@Example.COM ", "  secret ")
    assert repr(c) == str(c) == "Credentials(email=<redacted>)"
    assert Credentials(email="", password="") is not None
    with pytest.raises(TypeError) as e:
        Credentials("a")
    assert str(e.value) == "Credentials.__new__() missing 1 required positional argument: 'password'"
    with pytest.raises(TypeError) as e:
        Credentials()
    assert str(e.value) == (
        "Credentials.__new__() missing 2 required positional arguments: 'email' and 'password'"
    )
    with pytest.raises(TypeError) as e:
        Credentials("a", "b", "c")
    assert str(e.value) == "Credentials.__new__() takes 2 positional arguments but 3 were given"
    with pytest.raises(TypeError) as e:
        Credentials(1, "b")
    assert str(e.value) == "argument 'email': 'int' object is not an instance of 'str'"
    with pytest.raises(TypeError) as e:
        Credentials.from_file(None)
    assert str(e.value) == "argument 'path': 'None' is not an instance of 'str'"


@pytest.mark.parametrize(
    "contents, error",
    [
        ("a@b.c\r\npw\r\n", None),
        ("a@b.c\npw", None),
        ("a@b.c\n   \n", "password (line 2) is empty"),
        ("  \n\n", "email (line 1) is empty"),
    ],
)
def test_credentials_file_contents(tmp_path, contents, error):
    path = tmp_path / "creds.txt"
    path.write_bytes(contents.encode())
    if error is None:
        assert repr(Credentials.from_file(str(path))) == "Credentials(email=<redacted>)"
    else:
        with pytest.raises(quotarch.InvalidCredentialsError) as e:
            Credentials.from_file(str(path))
        assert str(e.value) == f"Authentication error (InvalidCredentials): {error}"


def test_a_credentials_file_of_the_wrong_kind_or_size_fails_at_once(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # with no writer: opening it to read would wait for one
    huge = tmp_path / "huge.txt"
    huge.write_text("a@b.c\npw\n")
    os.truncate(huge, 200 << 20)
    # In a child, so that a read without end or a wait for a writer cannot take the tests along.
    script = textwrap.dedent("""
        import sys, quotarch
        for path in sys.argv[1:]:
            try:
                quotarch.Credentials.from_file(path)
                print("accepted")
            except quotarch.VantrelError as e:
                print(type(e).__name__, str(e))
    """)
    paths = [str(fifo), "/dev/zero", str(tmp_path), str(huge)]
    proc = subprocess.run([sys.executable, "-c", script, *paths], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    why = ["not a regular file (a FIFO)", "not a regular file (a character device)",
           "not a regular file (a directory)",
           "larger than 16384 bytes, the most a credentials file may hold"]
    assert proc.stdout.splitlines() == [
        f"VantrelError configuration error (config file I/O: failed to read credentials file {p}: {w}): "
        "credentials file unreadable" for p, w in zip(paths, why)]


# ---- FallbackPolicy ------------------------------------------------------------------------


def test_fallback_policy():
    d = FallbackPolicy.disabled()
    assert (repr(d), d.variant, d.base_url) == ("FallbackPolicy.disabled()", "Disabled", None)
    r = FallbackPolicy.rest_always(quotarch.DEFAULT_REST_BASE_URL)
    assert quotarch.DEFAULT_REST_BASE_URL == "http://127.0.0.1:25503"
    assert (r.variant, r.base_url) == ("RestAlways", "http://127.0.0.1:25503")
    assert repr(r) == 'FallbackPolicy.rest_always("http://127.0.0.1:25503")'
    assert repr(FallbackPolicy.rest_always('a"b\\')) == 'FallbackPolicy.rest_always("a\\"b\\\\")'
    assert FallbackPolicy.rest_always("").base_url == ""
    with pytest.raises(AttributeError):
        r.variant = "Disabled"
    with pytest.raises(TypeError) as e:
        FallbackPolicy.rest_always(5)
    assert str(e.value) == "argument 'base_url': 'int' object is not an instance of 'str'"


# ---- Config --------------------------------------------------------------------------------

DEFAULTS = {
    "hadrim_port": 443, "concurrent_requests": 0, "decoder_ring_size": 256,
    "warn_on_buffered_threshold_bytes": 104857600, "decode_threads": None,
    "decode_queue_depth": None, "runtime_worker_threads": None, "retry_initial_delay_ms": 250,
    "retry_max_delay_ms": 30000, "retry_max_attempts": 5, "retry_jitter": True,
    "flatfiles_max_attempts": 3, "flatfiles_initial_backoff_secs": 1,
    "flatfiles_max_backoff_secs": 4, "metrics_port": None, "derive_ohlcvc": True,
    "reconnect_wait_ms": 2000, "reconnect_wait_rate_limited_ms": 130000,
    "reconnect_policy": "auto", "fallback_variant": "Disabled", "strevo_login_timeout_ms": 30000,
}


def test_presets_are_new_independent_objects():
    a, b = Config.production(), Config.production()
    assert a is not b
    a.hadrim_port = 1
    assert b.hadrim_port == 443
    for name, value in DEFAULTS.items():
        assert getattr(b, name) == value, name
    assert repr(b).endswith(":443, strevo_hosts=4)") and repr(b).startswith("Config(hadrim=")
    assert repr(Config.dev()).endswith("strevo_hosts=3)")
    assert repr(Config.stage()).endswith("strevo_hosts=3)")
    for field in ("hadrim_host", "galdor_url", "client_type"):
        assert isinstance(getattr(b, field), str) and getattr(b, field)


@pytest.mark.parametrize(
    "name, value",
    [
        ("hadrim_host", "h.example"), ("hadrim_port", 65535), ("galdor_url", "https://x/y"),
        ("client_type", "c"), ("concurrent_requests", 2**64 - 1), ("decoder_ring_size", 64),
        ("decoder_ring_size", 1024), ("warn_on_buffered_threshold_bytes", 0),
        ("decode_threads", 0), ("decode_threads", None), ("decode_queue_depth", 7),
        ("runtime_worker_threads", 3), ("retry_initial_delay_ms", 1500),
        ("retry_max_delay_ms", 1500), ("retry_max_attempts", 2**32 - 1),
        ("retry_jitter", False), ("flatfiles_max_attempts", 0),
        ("flatfiles_initial_backoff_secs", 9), ("flatfiles_max_backoff_secs", 0),
        ("metrics_port", 0), ("metrics_port", 65535), ("metrics_port", None),
        ("derive_ohlcvc", False), ("reconnect_wait_ms", 1), ("reconnect_wait_rate_limited_ms", 2),
        ("strevo_login_timeout_ms", 1000), ("strevo_login_timeout_ms", 600000),
    ],
)
def test_property_round_trip(name, value):
    c = Config.production()
    setattr(c, name, value)
    assert getattr(c, name) == value


@pytest.mark.parametrize(
    "name, value, exc, text",
    [
        # A value of the wrong type names the property it was assigned to.
        ("hadrim_port", "443", TypeError,
         "argument 'hadrim_port': 'str' object cannot be interpreted as an integer"),
        ("decode_threads", "4", TypeError,
         "argument 'decode_threads': 'str' object cannot be interpreted as an integer"),
        ("reconnect_wait_ms", 1.5, TypeError,
         "argument 'reconnect_wait_ms': 'float' object cannot be interpreted as an integer"),
        ("reconnect_policy", 5, TypeError,
         "argument 'reconnect_policy': 'int' object is not an instance of 'str'"),
        ("hadrim_port", 65536, ValueError, "hadrim_port must be in 0..=65535; got 65536"),
        ("hadrim_port", -1, ValueError, "hadrim_port must be in 0..=65535; got -1"),
        ("hadrim_host", 5, TypeError, "argument 'hadrim_host': 'int' object is not an instance of 'str'"),
        ("retry_jitter", 1, TypeError, "argument 'retry_jitter': 'int' object is not an instance of 'bool'"),
        ("decoder_ring_size", 32, ValueError, "decoder_ring_size must be >= 64; got 32"),
        ("decoder_ring_size", 100, ValueError, "decoder_ring_size must be a power of two >= 64; got 100"),
        ("decoder_ring_size", 0, ValueError, "decoder_ring_size must be a power of two >= 64; got 0"),
        ("decode_threads", -1, ValueError, "decode_threads must be non-negative; got -1"),
        ("decode_queue_depth", -5, ValueError, "decode_queue_depth must be non-negative; got -5"),
        ("metrics_port", 70000, ValueError, "metrics_port must be in 0..=65535; got 70000"),
        ("strevo_login_timeout_ms", 999, ValueError, "strevo_login_timeout_ms must be in 1000..=600000; got 999"),
        # An int the field's type cannot hold is refused as any other value out of the
        # property's range: ValueError naming the property and the range it takes.
        ("metrics_port", -1, ValueError, "metrics_port must be in 0..=65535; got -1"),
        ("metrics_port", 2**32, ValueError, "metrics_port must be in 0..=65535; got 4294967296"),
        ("strevo_login_timeout_ms", -1, ValueError,
         "strevo_login_timeout_ms must be in 1000..=600000; got -1"),
        ("strevo_login_timeout_ms", 2**64, ValueError,
         "strevo_login_timeout_ms must be in 1000..=600000; got 18446744073709551616"),
        ("decoder_ring_size", -64, ValueError, "decoder_ring_size must be a power of two >= 64; got -64"),
        ("retry_max_attempts", -1, ValueError, "retry_max_attempts must be in 0..=4294967295; got -1"),
        ("retry_max_attempts", 2**40, ValueError,
         "retry_max_attempts must be in 0..=4294967295; got 1099511627776"),
        ("concurrent_requests", -1, ValueError,
         "concurrent_requests must be in 0..=18446744073709551615; got -1"),
        ("reconnect_wait_ms", 2**64, ValueError,
         "reconnect_wait_ms must be in 0..=18446744073709551615; got 18446744073709551616"),
        ("decode_threads", 2**63, ValueError,
         "decode_threads must be in 0..=9223372036854775807; got 9223372036854775808"),
        ("decode_threads", 2**64, ValueError,
         "decode_threads must be in 0..=9223372036854775807; got 18446744073709551616"),
        # A bool is no integer here.
        ("hadrim_port", True, TypeError, "argument 'hadrim_port': a bool is not taken as an integer"),
        ("decode_threads", False, TypeError, "argument 'decode_threads': a bool is not taken as an integer"),
        ("retry_initial_delay_ms", True, TypeError,
         "argument 'retry_initial_delay_ms': a bool is not taken as an integer"),
        ("metrics_port", True, TypeError, "argument 'metrics_port': a bool is not taken as an integer"),
    ],
)
def test_refused_values_leave_the_field_unchanged(name, value, exc, text):
    c = Config.production()
    before = getattr(c, name)
    with pytest.raises(exc) as e:
        setattr(c, name, value)
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value) == text
    assert getattr(c, name) == before


def test_property_access_rules():
    c = Config.production()
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del c.retry_jitter
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del c.reconnect_max_attempts
    with pytest.raises(AttributeError, match="not writable"):
        c.fallback_variant = "RestAlways"


def test_duration_getters_saturate_and_drop_fractions():
    c = Config.production()
    c.retry_max_delay_ms = 2**64 - 1
    assert c.retry_max_delay_ms == 2**64 - 1
    c.retry_initial_delay_ms = 999
    assert c.retry_initial_delay_ms == 999


def test_reconnect_policy_and_its_budgets():
    c = Config.production()
    c.reconnect_policy = "MANUAL"
    assert c.reconnect_policy == "manual"
    with pytest.raises(ValueError) as e:
        c.reconnect_policy = "custom"
    assert str(e.value) == 'unknown reconnect_policy: "custom" (expected "auto" or "manual")'
    assert c.reconnect_policy == "manual"
    with pytest.raises(ValueError) as e:
        c.reconnect_policy = 'Da"ily'
    assert str(e.value) == 'unknown reconnect_policy: "da\\"ily" (expected "auto" or "manual")'
    budgets = ("reconnect_max_attempts", "reconnect_max_rate_limited_attempts", "reconnect_stable_window_secs")
    # Under manual no budget is read: setting one is refused, saying why, and changes nothing.
    for name in budgets:
        with pytest.raises(ValueError) as e:
            setattr(c, name, 9)
        assert str(e.value) == (
            f'{name} is read only by the "auto" reconnect policy, and the policy is "manual": '
            f'set reconnect_policy to "auto" first, then {name}')
    assert [getattr(c, n) for n in budgets] == [None, None, None]
    c.reconnect_policy = "auto"
    assert c.reconnect_policy == "auto"
    assert [getattr(c, n) for n in budgets] == [3, 100, 60]
    c.reconnect_max_attempts = 9
    c.reconnect_max_rate_limited_attempts = 7
    c.reconnect_stable_window_secs = 5
    assert [getattr(c, n) for n in budgets] == [9, 7, 5]
    with pytest.raises(ValueError, match="^reconnect_max_attempts must be in 0..=4294967295; got -1$"):
        c.reconnect_max_attempts = -1
    with pytest.raises(TypeError, match="^argument 'reconnect_max_attempts': a bool is not taken"):
        c.reconnect_max_attempts = True
    assert c.reconnect_max_attempts == 9
    with pytest.raises(TypeError, match="^argument 'reconnect_stable_window_secs': "):
        c.reconnect_stable_window_secs = "5"


def test_with_rest_fallback_copies_the_policy():
    c = Config.production()
    p = FallbackPolicy.rest_always("http://127.0.0.1:1")
    assert c.with_rest_fallback(p) is None
    assert c.fallback_variant == "RestAlways"
    assert p.variant == "RestAlways"
    c.with_rest_fallback(policy=FallbackPolicy.disabled())
    assert c.fallback_variant == "Disabled"
    with pytest.raises(TypeError) as e:
        c.with_rest_fallback("http://x")
    assert str(e.value) == "argument 'policy': 'str' object is not an instance of 'FallbackPolicy'"


def test_setters_of_different_fields_from_many_threads_lose_no_write():
    c = Config.production()
    fields = ["reconnect_wait_ms", "retry_initial_delay_ms", "retry_max_delay_ms", "concurrent_requests"]

    def work(name):
        for i in range(2000):
            setattr(c, name, i)
            getattr(c, name)

    threads = [threading.Thread(target=work, args=(n,)) for n in fields]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [getattr(c, n) for n in fields] == [1999] * 4


# ---- string enums --------------------------------------------------------------------------

MEMBERS = {
    Right: {"CALL": "call", "PUT": "put", "BOTH": "both"},
    Venue: {"NQB": "nqb", "UTP_CTA": "utp_cta"},
    Version: {"LATEST": "latest", "V1": "1"},
    RequestType: {"TRADE": "trade", "QUOTE": "quote", "EOD": "eod", "OHLC": "ohlc"},
    Interval: dict(zip(
        ["TICK", "MS_10", "MS_100", "MS_500", "S_1", "S_5", "S_10", "S_15", "S_30", "M_1", "M_5",
         "M_10", "M_15", "M_30", "H_1"],
        ["tick", "10ms", "100ms", "500ms", "1s", "5s", "10s", "15s", "30s", "1m", "5m", "10m",
         "15m", "30m", "1h"])),
    RateType: {"SOFR": "sofr", **{f"TREASURY_{t.upper()}": f"treasury_{t}" for t in
               ["m1", "m3", "m6", "y1", "y2", "y3", "y5", "y7", "y10", "y20", "y30"]}},
}


def test_members_values_str_and_repr():
    for cls, members in MEMBERS.items():
        defined = [k for k, v in vars(cls).items() if isinstance(v, cls)]
        assert defined == list(members), cls
        for name, value in members.items():
            m = getattr(cls, name)
            assert m is getattr(cls, name)
            assert m.value == str(m) == value
            assert repr(m) == f"{cls.__name__}.{value}"
    with pytest.raises(AttributeError):
        Right.CALL.value = "put"


def test_comparison_is_by_class_and_value_only():
    assert RequestType.EOD == RequestType.EOD
    assert RequestType.EOD != RequestType.QUOTE
    assert RequestType.EOD != "eod"
    assert Right.BOTH != RequestType.EOD
    with pytest.raises(TypeError):
        Right.CALL < Right.PUT
    with pytest.raises(TypeError):
        Right.CALL >= Right.PUT
    assert {"eod": 1}.get(RequestType.EOD) is None


HASHES = {
    "Interval.MS_10": 8582003685831171823,
    "Right.CALL": -5521637157710790239,
    "RequestType.EOD": -1617535916457951274,
    "Version.V1": -1877118609467452521,
}


@pytest.mark.parametrize("seed", ["0", "1", "12345"])
def test_hashes_do_not_depend_on_the_hash_seed(seed):
    script = textwrap.dedent(
        """
        import quotarch
        for path in %r:
            cls, member = path.split(".")
            print(hash(getattr(getattr(quotarch, cls), member)))
        """ % list(HASHES)
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env={**os.environ, "PYTHONHASHSEED": seed}, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert [int(x) for x in proc.stdout.split()] == list(HASHES.values())
