"""Generates the rows of the Python request-builder classes from the endpoint table (through
model.py); one generic frame (python/src/builders/builder.h) serves them all.

Writes into the output directory:
  builders/builders_generated.inc  one tag type per endpoint (value slots, kinds, class
                                   docstring, method table in method order), the client's
                                   `<endpoint>_builder` factory table, and the registration of
                                   the 61 classes in the table's python_builder_order; included
                                   once, by python/src/builders/register.cpp
  builders/bodies_generated.h      the declarations of the rows' run bodies (list, stream and
                                   the benchmarks' bare stream)
  builders/bodies_generated_<n>.cpp
                                   their definitions, several compile units (body_units)
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import generate_python as gp  # noqa: E402
import model  # noqa: E402

CALL = "METH_FASTCALL | METH_KEYWORDS"
LIST_DOC = ("Execute the request and return a typed {what}wrapper.\n\n"
            "Chain `.to_polars()` / `.to_pandas()` / `.to_arrow()` / `.to_list()`\n"
            "on the result to convert to the downstream representation.")
LIST_ASYNC_DOC = "Async companion to `list()` \u2014 awaitable yields the {what} wrapper."
STREAM_DOC = (
    "Stream chunks of `{ep}` rows into `handler` without materialising the full response in "
    "memory. `handler(chunk: list[Tick]) -> None` is called once per gRPC chunk; the chunk is "
    "freed before the next is fetched. {handler}\n\n{retried}")
# After the sentences above, on both stream forms: what a retry does to the handler.
RETRIED_DOC = (
    "A retried request streams its answer again from the first chunk: after a transient failure "
    "`handler` receives again the chunks it already had, and the call still succeeds. Nothing "
    "marks where an attempt begins, so make `handler` idempotent (keep rows by what identifies "
    "them, so that a row handed over twice is kept once), or call `list()`, which keeps only the "
    "last attempt's rows.")
# The last sentence of the `stream` docstring, by the row's `handler_doc`.
HANDLER_DOC = {
    "aborts": "A `RuntimeError` raised by `handler` aborts the stream and propagates as the "
              "method's return value.",
    "kept": "An exception raised by `handler` stops the deliveries: the rest of the response "
            "is still read and decoded, and the method raises that exception once the request "
            "has succeeded (a failed request raises its own error instead); a KeyboardInterrupt "
            "out of the handler is Ctrl-C, which cancels the request and is raised at once.",
}
STREAM_ASYNC_DOC = (
    "Async companion to `stream()` \u2014 awaitable yields `None` when the streamed response of "
    "`{ep}` rows finishes. Cancelling the awaitable drops the in-flight gRPC stream (RST_STREAM "
    "on the underlying h2 stream).\n\n{retried}")
FACTORY_DOC = (
    "Create a fluent-builder for `{ep}`. Chain setters then call `.list()`\n"
    "(or `.list_async()`) to execute the request; the returned typed list\n"
    "wrapper exposes the chainable terminals `.to_list()` / `.to_arrow()`\n"
    "/ `.to_pandas()` / `.to_polars()`.\n\n"
    "See `{ep}()` for the sync signature; `{ep}_async()` for the awaitable companion.")


def slots(e: model.Endpoint) -> list[str]:
    """The value slots of a builder: the client method's arguments (required, options,
    timeout_ms)."""
    return list(e.required) + ([] if e.kind == "list" else list(e.optional)) + ["timeout_ms"]


def setter_doc(name: str, required: bool) -> str:
    if name == "timeout_ms":
        return "Apply a per-request deadline in milliseconds."
    if required:
        # The symbol-list setter names the one symbol, as the factory's documentation does.
        shown = "symbol" if name == "symbols" else name
        return f"Replace the required `{shown}` on the pending request."
    return f"Set `{name}` on the pending request."


def methods(e: model.Endpoint) -> list[tuple[str, str, str]]:
    """The builder's methods in method order (options, required values, timeout_ms, the runs):
    each its name, its entry in the frame and its docstring (text signature included)."""
    tag = e.camel
    names = slots(e)
    req = len(e.required)
    order = list(range(req, len(names) - 1)) + list(range(req)) + [len(names) - 1]
    out = []
    for i in order:
        n = names[i]
        out.append((n, f"setter<{tag}, {i}>", f"{n}($self, value)\n--\n\n{setter_doc(n, i < req)}"))
    what = "`StringList` " if e.kind == "list" else "list "
    runs = [("list", "List", "$self", LIST_DOC.format(what=what)),
            ("list_async", "ListAsync", "$self",
             LIST_ASYNC_DOC.format(what="`StringList`" if e.kind == "list" else "typed list"))]
    if e.stream:
        stream_doc = STREAM_DOC.format(ep=e.name, handler=HANDLER_DOC[e.handler_doc],
                                       retried=RETRIED_DOC)
        runs += [("stream", "Stream", "$self, handler", stream_doc),
                 ("stream_async", "StreamAsync", "$self, handler",
                  STREAM_ASYNC_DOC.format(ep=e.name, retried=RETRIED_DOC))]
    for name, form, sig, body in runs:
        out.append((name, f"runner<{tag}, Run::{form}>", f"{name}({sig})\n--\n\n{body}"))
    return out


def method_rows(e: model.Endpoint) -> list[str]:
    """The method table of the builder class."""
    out = [f'    {{"{name}", as_method(&{entry}), {CALL},\n     {gp.c_str(doc)}}},'
           for name, entry, doc in methods(e)]
    out.append("    {nullptr, nullptr, 0, nullptr},")
    return out


def factory_doc(e: model.Endpoint) -> str:
    """The docstring of the client's `<endpoint>_builder` method, text signature included."""
    sig = ", ".join(["$self", *e.required])
    return f"{e.name}_builder({sig})\n--\n\n" + FACTORY_DOC.format(ep=e.name)


# The run bodies (the request and its bridge into Python, the heavy part of a row) are compiled
# in several units of at most this many bodies each, apart from the rows' registration. Most of a
# unit's time goes to the headers and the bridge templates its bodies share, so the units are
# few (about 0.9 GB of compiler memory each).
BODIES_PER_UNIT = 48


def body_units(table: model.Table) -> list[list[model.Endpoint]]:
    return model.compile_units(table.endpoints, lambda e: 1 + int(e.stream), BODIES_PER_UNIT)


def body_declarations(e: model.Endpoint) -> list[str]:
    """The run bodies of a row (bodies.cpp units define them)."""
    L = [f"PyObject* list_{e.name}(const Historical& c, Value* a, bool async_form);"]
    if e.stream:
        L += [f"PyObject* stream_{e.name}(const Historical& c, Value* a, PyObject* handler, bool async_form);",
              f"PyObject* bare_{e.name}(const Historical& c, Value* a);"]
    return L


def body_definitions(e: model.Endpoint) -> list[str]:
    if e.kind == "list":
        list_body = (f'client::strings_body(client::recipe_{e.name}(c, a), "{e.column}", '
                     f"async_form, client::home_of(c))")
    else:
        list_body = (f"client::ticks_body<hadrim::endpoints::{e.builder}::Tick>("
                     f"client::recipe_{e.name}(c, a), async_form, client::home_of(c))")
    L = [
        f"// {e.name}",
        f"PyObject* list_{e.name}(const Historical& c, Value* a, bool async_form) {{",
        f"  return {list_body};",
        "}",
    ]
    if e.stream:
        L += [
            f"PyObject* stream_{e.name}(const Historical& c, Value* a, PyObject* handler, bool async_form) {{",
            f"  return stream_body(client::configured_{e.name}(c, a), handler, async_form);",
            "}",
            f"PyObject* bare_{e.name}(const Historical& c, Value* a) {{",
            f"  return bare_stream_body(client::configured_{e.name}(c, a));",
            "}",
        ]
    return L + [""]


def row(e: model.Endpoint) -> str:
    tag = e.camel
    names = slots(e)
    for n in names:
        gp.kind_of(n)
    params = ", ".join(f'"{n}"' for n in names)
    kinds = ", ".join(f"Kind::{gp.kind_of(n)}" for n in names)
    runs = (f"&bodies::stream_{e.name}, &bodies::bare_{e.name}" if e.stream else "nullptr, nullptr")
    L = [
        f"// {e.name}",
        f"struct {tag} {{",
        f"  static constexpr std::string_view kParams[] = {{{params}}};",
        f"  static constexpr Kind kKinds[] = {{{kinds}}};",
        f"  static constexpr const char* kDoc = {gp.c_str(gp.description(e))};",
        "  static const RowInfo& info() {",
        f'    static const RowInfo row{{"{e.builder}", "{e.name}", kParams, kKinds, {len(e.required)},',
        f"                             &state_of<{tag}>, &bodies::list_{e.name}, {runs}}};",
        "    return row;",
        "  }",
        "  static PyMethodDef methods[];",
        "};",
        f"PyMethodDef {tag}::methods[] = {{",
        *method_rows(e),
        "};",
        "",
    ]
    return "\n".join(L)


def factories(table: model.Table) -> list[str]:
    out = ["PyMethodDef kBuilderFactories[] = {"]
    for e in table.endpoints:
        out.append(f'    {{"{e.name}_builder", as_method(&factory<rows::{e.camel}>), {CALL},\n'
                   f"     {gp.c_str(factory_doc(e))}}},")
    out += ["    {nullptr, nullptr, 0, nullptr},", "};", ""]
    return out


def registration(table: model.Table) -> list[str]:
    out = ["// The 61 classes, in registration order; the first failure ends the import.",
           "void register_rows(Module& m) {"]
    out += [f"  add_class<BuilderObject<rows::{e.camel}>>(m);" for e in table.python_builder_order]
    out += ["}", ""]
    out.append("// Every row, in table order.")
    out.append("constexpr const RowInfo& (*kRows[])() = {")
    out += [f"    &rows::{e.camel}::info," for e in table.endpoints]
    out += ["};", ""]
    return out


BODIES_INCLUDES = [
    '#include "builders/bodies_generated.h"',
    "",
    '#include "builders/builder.h"',
    '#include "client/recipes_generated.h"',
]


def outputs(table: model.Table):
    decl = ["// Generated from endpoints.toml by generate_builders.py. Do not edit.",
            "// The run bodies of every row, defined in the bodies_generated_<n>.cpp units.",
            "#pragma once", "", "#include <Python.h>", "", '#include "builders/builder.h"', "",
            "namespace quotarch::python::builders::bodies {", ""]
    for e in table.endpoints:
        decl += body_declarations(e)
    decl += ["", "}  // namespace quotarch::python::builders::bodies", ""]
    out = [(Path("builders") / "bodies_generated.h", "\n".join(decl))]
    for i, unit in enumerate(body_units(table)):
        L = ["// Generated from endpoints.toml by generate_builders.py. Do not edit.",
             "// The run bodies of " + ", ".join(e.name for e in unit) + ".",
             *BODIES_INCLUDES, "", "namespace quotarch::python::builders::bodies {", ""]
        for e in unit:
            L += body_definitions(e)
        L += ["}  // namespace quotarch::python::builders::bodies", ""]
        out.append((Path("builders") / f"bodies_generated_{i}.cpp", "\n".join(L)))
    L = ["// Generated from endpoints.toml by generate_builders.py. Do not edit.",
         "// Included once, by python/src/builders/register.cpp.", "",
         "namespace rows {", ""]
    L += [row(e) for e in table.endpoints]
    L += ["}  // namespace rows", ""]
    L += factories(table)
    L += registration(table)
    out.append((Path("builders") / "builders_generated.inc", "\n".join(L)))
    return out


def main(argv: list[str]) -> int:
    return model.generator_main(argv, __doc__, outputs)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
