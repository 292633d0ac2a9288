"""What the type objects of the module's classes give them, for every class built so far."""

import inspect
import weakref

import pytest

import quotarch

CLASSES = [
    n for n in quotarch.__all__ if isinstance(getattr(quotarch, n), type)
    and not issubclass(getattr(quotarch, n), BaseException)
]


MAKERS = {
    "Credentials": lambda: quotarch.Credentials("a@b.c", "pw"),
    "Config": quotarch.Config.production,
    "FallbackPolicy": quotarch.FallbackPolicy.disabled,
    "AllGreeks": lambda: quotarch.all_greeks(100, 100, 0.05, 0, 0.5, 8, "call"),
    "StrevoClient": lambda: quotarch.StrevoClient(quotarch.Credentials("a@b.c", "pw"), quotarch.Config.production()),
    "StreamingSession": lambda: MAKERS["StrevoClient"]().streaming(print),
    "StreamingIterSession": lambda: MAKERS["StrevoClient"]().streaming_iter(),
    "StreamingAsyncSession": lambda: MAKERS["StrevoClient"]().streaming_async(),
    "StreamingAsyncBatchesSession": lambda: MAKERS["StrevoClient"]().streaming_async_batches(),
    "Contract": lambda: quotarch.Contract.stock("AAPL"),
    "Subscription": lambda: quotarch.Contract.stock("AAPL").quote(),
}


def tick_maker(name):
    """Tick classes and typed lists are constructed; iterators come from a list."""
    if name == "StringList":
        return lambda: quotarch._string_list([], "date")
    if name == "StringListIter":
        return lambda: iter(quotarch._string_list([], "date"))
    if name.endswith("ListIter"):
        return lambda: iter(getattr(quotarch, name[:-4])())
    return getattr(quotarch, name)


TICK_CLASSES = set(quotarch.__all__[quotarch.__all__.index("CalendarDay"):
                                    quotarch.__all__.index("StringListIter") + 1])
CONSTRUCTIBLE = {n for n in TICK_CLASSES if not n.endswith("Iter") and n != "StringList"}


# Classes whose instances exist only connected (test_flatfiles checks the flat-file ones; the
# builders come from a connected client's factories: test_python_builders checks them).
CONNECTED = {"QuotarchClient", "HadrimClient", "AsyncQuotarchClient",
             "FlatFilesNamespace", "FlatFileRowList"} | {
    n for n in CLASSES if n.endswith("Builder")
}
# Instances that only a live stream makes (test_strevo_streaming checks them).
CONNECTED |= {"EventIterator", "ContractRef", "Connected", "ContractAssigned", "Disconnected", "Error",
              "LoginSuccess", "MarketClose", "MarketOpen", "Ohlcvc", "OpenInterest", "Ping", "Quote",
              "Reconnected", "ReconnectedServer", "Reconnecting", "ReqResponse", "Restart", "ServerError",
              "Trade", "UnknownControl", "UnknownFrame"}


def an_instance(cls):
    if cls.__name__ in MAKERS:
        return MAKERS[cls.__name__]()
    if cls.__name__ in TICK_CLASSES:
        return tick_maker(cls.__name__)()
    return next(v for v in vars(cls).values() if isinstance(v, cls))  # an enum member


@pytest.mark.parametrize("name", CLASSES)
def test_final_without_dict_or_weakref(name):
    cls = getattr(quotarch, name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__module__ == "quotarch"
    if name in CONNECTED:
        return  # an instance needs the stand-ins: test_client_methods checks it
    obj = an_instance(cls)
    assert type(obj) is cls
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(obj)
    with pytest.raises(AttributeError):
        obj.undeclared = 1
    assert cls.__module__ == "quotarch"


@pytest.mark.parametrize("name", [n for n in CLASSES if n != "Credentials" and n not in CONSTRUCTIBLE])
def test_classes_without_constructor_cannot_be_called(name):
    with pytest.raises(TypeError):
        getattr(quotarch, name)()


def test_signatures_and_docstrings():
    assert str(inspect.signature(quotarch.Credentials)) == "(email, password)"
    assert quotarch.Credentials.__text_signature__ == "(email, password)"
    assert quotarch.Config.__doc__ is None
    assert quotarch.Right.__doc__ is None
    assert quotarch.AllGreeks.__doc__.startswith("All 23 Black-Scholes Greeks + IV in a single frozen typed\n")
    assert str(inspect.signature(quotarch.Config.with_rest_fallback)) == "(self, /, policy)"
    assert str(inspect.signature(quotarch.Credentials.from_file)) == "(path)"
    assert quotarch.Credentials.from_file.__doc__ == (
        "Load credentials from a file (line 1 = email, line 2 = password)."
    )
    assert str(inspect.signature(quotarch.all_greeks)) == (
        "(spot, strike, rate, div_yield, tte, option_price, right)"
    )


def test_class_objects_accept_new_attributes():
    quotarch.Config.scratch = 1
    del quotarch.Config.scratch
