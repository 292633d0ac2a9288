"""The docstrings of the module's objects are the texts of the endpoint table and its class rows
(core/endpoints/endpoints.toml), as the generators make them: every class row, every builder
class and builder method, and every endpoint method of the client. A docstring written anywhere
else, or a row that does not reach the build, fails here."""

import inspect
import pydoc
import re
import sys

import pytest

import quotarch
from peers import REPO

sys.path.insert(0, str(REPO / "core" / "endpoints"))
import generate_builders  # noqa: E402
import generate_python  # noqa: E402
import model  # noqa: E402

TABLE = model.load(REPO / "core" / "endpoints" / "endpoints.toml")
SIGNATURE = re.compile(r"[\w.]+\([^\n]*\)\n--\n\n")


def body(doc: str) -> str:
    """A class docstring after its text signature, if it has one."""
    m = SIGNATURE.match(doc)
    return doc[m.end():] if m else doc


def full_doc(fn) -> str:
    """A method's docstring as written in its table: the name, the text signature, `--`, the
    text."""
    return f"{fn.__name__}{fn.__text_signature__}\n--\n\n{fn.__doc__}"


def differences(pairs):
    """(label, live, expected) triples that differ, shown whole."""
    return [(label, live, want) for label, live, want in pairs if live != want]


def test_class_docstrings_are_the_class_rows():
    pairs = [(name, body(getattr(quotarch, name).__doc__ or ""), text)
             for name, text in TABLE.class_docs.items()]
    assert differences(pairs) == []
    # A tick or list class keeps its text signature in front of the row's text.
    assert quotarch.QuoteTickList.__text_signature__ == "(ticks=...)"
    assert quotarch.QuotarchClient.__text_signature__ == "(creds, config)"


@pytest.mark.parametrize("e", TABLE.endpoints, ids=lambda e: e.name)
def test_endpoint_docstrings_are_the_table_rows(e):
    cls = getattr(quotarch, e.builder)
    client = quotarch.QuotarchClient
    pairs = [(e.builder, cls.__doc__, generate_python.description(e))]
    pairs += [(f"{e.builder}.{name}", full_doc(getattr(cls, name)), doc)
              for name, _, doc in generate_builders.methods(e)]
    pairs += [(f"{e.name}_builder", full_doc(getattr(client, f"{e.name}_builder")),
               generate_builders.factory_doc(e))]
    pairs += [(f"{e.name}{suffix}", full_doc(getattr(client, e.name + suffix)),
               generate_python.doc(e, form)) for form, suffix in (("blocking", ""), ("async", "_async"))]
    if e.rest is not None:
        fallback = getattr(client, f"{e.name}_with_fallback")
        pairs.append((fallback.__name__, full_doc(fallback), generate_python.fallback_doc(e)))
    assert differences(pairs) == []
    # A builder has exactly the table's methods, in the table's order.
    own = [n for n in cls.__dict__ if not n.startswith("__")]
    assert own == [name for name, _, _ in generate_builders.methods(e)]


def test_the_client_class_teaches_the_streaming_block_first():
    """help(QuotarchClient) shows its (creds, config) signature and the `with client.streaming`
    block before the hand-started stream, as the README does."""
    assert str(inspect.signature(quotarch.QuotarchClient)) == "(creds, config)"
    text = pydoc.render_doc(quotarch.QuotarchClient, renderer=pydoc.plaintext)
    assert "QuotarchClient(creds, config)" in text
    assert -1 < text.index("with client.streaming(") < text.index("client.start_streaming(")
