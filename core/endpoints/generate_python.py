"""Generates the method rows of the Python client from the endpoint table (through model.py).

Writes three files into the output directory:
  client/recipes_generated.h   the recipe of every endpoint: converted arguments -> core request
                               (no Python headers, so native tests can use it)
  client/methods_generated.inc one row per Python method (names, kinds, flag defaults,
                               docstring) and its body, for python/src/client/methods.cpp
  client/recipe_rows_generated.h  the rows of the recipes for the native tests: the value
                               slots of each endpoint (where each fills the parameter message,
                               its default) and a runner over its recipe (no Python headers)
  module/class_docs_generated.h  the class docstrings that no endpoint gives ([python_ticks],
                               [python_docs]): `class_docs::doc(name)`
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import model  # noqa: E402

# Every parameter name of a Python method and its kind. A name missing here fails the build.
KINDS = {
    **{n: "Text" for n in ("symbol", "strike", "right", "interval", "rate_type", "version",
                           "venue", "request_type", "year")},
    **{n: "Date" for n in ("expiration", "date", "start_date", "end_date")},
    **{n: "Time" for n in ("start_time", "end_time", "time_of_day", "min_time")},
    **{n: "I32" for n in ("max_dte", "strike_range")},
    **{n: "F64" for n in ("annual_dividend", "rate_value", "stock_price")},
    **{n: "Bool" for n in ("exclusive", "underlyer_use_nbbo", "use_market_value")},
    "timeout_ms": "U64",
    "symbols": "Symbols",
}
# Flags whose blocking form sends a default when the argument is omitted.
BLOCKING_FLAGS = {"exclusive", "underlyer_use_nbbo", "use_market_value"}
ASYNC_TAIL = (
    "\n\n\nAsync companion \u2014 returns an awaitable (`asyncio.Future`).\n"
    "It shares the one async runtime of the blocking variant;\nno second runtime is created "
    "per call."
)


def kind_of(name: str) -> str:
    try:
        return KINDS[name]
    except KeyError:
        raise model.TableError(f"parameter {name} has no Python argument kind") from None


def c_str(text: str) -> str:
    out = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return '"' + out + '"'


def shape(e: model.Endpoint) -> str:
    """The result form of the row's bridge column."""
    return {"typed": "ticks", "snapshot": "plain", "strings": "strings"}[e.bridge]


def describe(e: model.Endpoint) -> str:
    """The row's description: the documentation of its method and of its builder class."""
    return e.description


# The order of the "Defaults (upstream):" lines.
DEFAULTS_ORDER = ("strike", "right", "interval", "start_time", "end_time", "rate_type", "version",
                  "underlyer_use_nbbo", "use_market_value", "exclusive", "venue")


def defaults(e: model.Endpoint) -> list[str]:
    """The values the endpoint's request starts with, a list row's fixed ones included."""
    found = {}
    for bp in e.builder_params:
        d = bp.fixed if bp.fixed is not None else bp.param.default
        if bp.required or d is None:
            continue
        if bp.name not in DEFAULTS_ORDER:
            raise model.TableError(f"{e.name}: default of {bp.name} has no place in the docstring")
        found[bp.name] = ("true" if d else "false") if isinstance(d, bool) else f'"{d}"'
    return [f"- `{n}`: `{found[n]}`" for n in DEFAULTS_ORDER if n in found]


def signature(name: str, e: model.Endpoint, form: str) -> str:
    parts = ["$self", *e.required]
    keywords = [] if e.kind == "list" else list(e.optional)
    keywords.append("timeout_ms")
    parts.append("*")
    for k in keywords:
        default = "None"
        if form == "blocking" and k in BLOCKING_FLAGS:
            default = str(bool(e.builder_params[[b.name for b in e.builder_params].index(k)].param.default))
        parts.append(f"{k}={default}")
    return f"{name}({', '.join(parts)})"


def description(e: model.Endpoint) -> str:
    """The endpoint's description: the blocking method's docstring body and its builder class's
    docstring."""
    body = describe(e)
    d = defaults(e)
    if d:
        body += "\n\nDefaults (upstream):\n" + "\n".join(d)
    return body


def doc(e: model.Endpoint, form: str) -> str:
    name = e.name if form == "blocking" else e.name + "_async"
    body = description(e)
    if form == "async":
        body += ASYNC_TAIL
    return signature(name, e, form) + "\n--\n\n" + body


def recipe(e: model.Endpoint) -> str:
    client = "const std::shared_ptr<const hadrim::HadrimClient>& c, Value* a"
    req = e.required
    if e.kind == "list":
        args = [f"text(a[{i}])" for i in range(len(req))] + [f"list_timeout(a[{len(req)}])"]
        return (f"inline auto recipe_{e.name}({client}) {{\n"
                f"  return c->{e.name}({', '.join(args)});\n}}\n")
    args = []
    for i, n in enumerate(req):
        args.append(f"symbol_input(a[{i}])" if kind_of(n) == "Symbols" else f"text(a[{i}])")
    # The core builder with the options and the deadline applied (the stream bodies start
    # from it too), then the recipe's buffered request.
    lines = [f"inline auto configured_{e.name}({client}) {{",
             f"  auto b = c->{e.name}({', '.join(args)});"]
    ctype = {"Text": "std::string", "Date": "std::string", "Time": "std::string",
             "I32": "std::int32_t", "F64": "double", "Bool": "bool"}
    for j, n in enumerate(e.optional):
        i = len(req) + j
        lines.append(f"  if (auto* v = std::get_if<{ctype[kind_of(n)]}>(&a[{i}])) "
                     f"b = std::move(b).{n}(*v);")
    lines.append(f"  if (auto d = deadline(a[{len(req) + len(e.optional)}])) "
                 "b = std::move(b).timeout(*d);")
    lines.append("  return b;\n}\n")
    lines.append(f"inline auto recipe_{e.name}({client}) {{\n"
                 f"  return configured_{e.name}(c, a).into_future();\n}}\n")
    return "\n".join(lines)


def rows(e: model.Endpoint) -> str:
    n = e.name
    req = e.required
    kw = ([] if e.kind == "list" else list(e.optional)) + ["timeout_ms"]
    names = req + kw
    for p in names:
        kind_of(p)
    out = []
    pos = ", ".join(f'"{p}"' for p in req)
    kws = ", ".join(f'"{p}"' for p in kw)
    kinds = ", ".join(f"Kind::{kind_of(p)}" for p in names)
    flags = []
    for p in names:
        if p in BLOCKING_FLAGS:
            d = next(b for b in e.builder_params if b.name == p).param.default
            flags.append("1" if d else "0")
        else:
            flags.append("-1")
    out.append(f"inline constexpr std::string_view kPos_{n}[] = {{{pos}}};" if req else
               f"inline constexpr std::span<const std::string_view> kPos_{n}{{}};")
    out.append(f"inline constexpr std::string_view kKw_{n}[] = {{{kws}}};")
    out.append(f"inline constexpr Kind kKinds_{n}[] = {{{kinds}}};")
    out.append(f"inline constexpr signed char kFlags_{n}[] = {{{', '.join(flags)}}};")
    if e.kind == "list":
        conv = (f'strings_body(recipe_{n}(historical(s), a), "{e.column}", async_form, '
                f'home_of(historical(s)))')
    else:
        sh = shape(e)
        conv = (f"{sh}_body<hadrim::endpoints::{e.builder}::Tick>("
                f"recipe_{n}(historical(s), a), async_form, home_of(historical(s)))")
    out.append(f"inline PyObject* body_{n}(QuotarchClientObject& s, Value* a, bool async_form) {{\n"
               f"  return {conv};\n}}")
    for form, suffix in (("blocking", ""), ("async", "_async")):
        out.append(
            f"inline constexpr MethodRow kRow_{n}{suffix}{{\n"
            f'    {{"{n}{suffix}", "QuotarchClient", kPos_{n}, {len(req)}, kKw_{n}}},\n'
            f"    kKinds_{n}, kFlags_{n}, {'true' if form == 'async' else 'false'}, &body_{n}}};")
    return "\n".join(out) + "\n"


def method_defs(table: model.Table) -> str:
    out = ["#define QUOTARCH_CLIENT_METHOD_DEFS \\"]
    for e in table.endpoints:
        for form, suffix in (("blocking", ""), ("async", "_async")):
            out.append(f'  {{"{e.name}{suffix}", as_method(&entry<kRow_{e.name}{suffix}>), '
                       f"METH_FASTCALL | METH_KEYWORDS, {c_str(doc(e, form))}}}, \\")
    out.append("  /* the endpoint methods, in table order */")
    out.append("")
    return "\n".join(out)


# ---- the methods routed by the fallback policy ------------------------------------------------
# One per endpoint with a REST twin: blocking only, every parameter a plain `str` (the dates also
# a date, as the history methods take them) and positional or keyword, the two dates checked
# before anything else, no timeout.
FALLBACK_PARAMS = ("symbol", "expiration", "start_date", "end_date", "strike", "right", "interval")
FALLBACK_REQUIRED = 3
# The first two lines of each docstring, by endpoint.
FALLBACK_SUMMARY = {
    "option_history_quote": ("Fetch option NBBO history with REST fallback per the configured",
                             "[`FallbackPolicy`]."),
    "option_history_trade_quote": ("Fetch combined trade+quote history with REST fallback per the",
                                   "configured [`FallbackPolicy`]."),
    "option_history_greeks_first_order": (
        "Fetch first-order Greeks history with REST fallback per the",
        "configured [`FallbackPolicy`]."),
    "option_history_greeks_implied_volatility": (
        "Fetch implied-volatility history with REST fallback per the",
        "configured [`FallbackPolicy`]."),
}
FALLBACK_BODY = (
    "With `FallbackPolicy.disabled()` (the default) the request goes to the historical service "
    "with `start_date` as its date; with `FallbackPolicy.rest_always(base_url)` it goes to the "
    "local terminal's REST interface at `base_url`. The policy is the one of the configuration "
    "the client was created with; the other path is never tried after a failure.\n\n"
    "Every argument is a plain `str`; `expiration`, `start_date` and `end_date` may also be a "
    "`datetime.date` or `datetime.datetime`, as the history methods take them. `start_date` "
    "and, when given, `end_date` must read as YYYYMMDD (`ValueError` otherwise); no deadline "
    "applies."
)
FALLBACK_QUOTE_NOTE = ("Mirrors the core client's method of the same name and returns a typed "
                       "`QuoteTickList`; chain `.to_polars()`, `.to_pandas()` or `.to_arrow()` "
                       "for columnar use.")


def fallback_endpoints(table: model.Table) -> list[model.Endpoint]:
    return [e for e in table.endpoints if e.rest is not None]


def fallback_params(e: model.Endpoint) -> list[str]:
    params = list(FALLBACK_PARAMS if e.rest.interval else FALLBACK_PARAMS[:-1])
    for p in params:
        if p not in e.required and p not in e.optional and p != "start_date":
            raise model.TableError(f"{e.name}: the fallback parameter {p} is not a parameter")
    return params


def fallback_doc(e: model.Endpoint) -> str:
    if e.name not in FALLBACK_SUMMARY:
        raise model.TableError(f"{e.name}: the fallback method has no summary")
    name = e.name + "_with_fallback"
    params = fallback_params(e)
    sig = ["$self", *params[:FALLBACK_REQUIRED], *(f"{p}=None" for p in params[FALLBACK_REQUIRED:])]
    first, second = FALLBACK_SUMMARY[e.name]
    body = f"{first}\n{second}\n\n{FALLBACK_BODY}"
    if e.tick == "QuoteTick":
        body += "\n\n" + FALLBACK_QUOTE_NOTE
    return f"{name}({', '.join(sig)})\n--\n\n{body}"


def fallback_recipe(e: model.Endpoint) -> str:
    n = e.name
    opts = ["view(a.end_date)", "view(a.strike)", "view(a.right)"]
    if e.rest.interval:
        opts.append("view(a.interval)")
    return (
        f"inline asio::awaitable<Result<hadrim::Records<vexa::types::tick::{e.tick}>>>\n"
        f"recipe_{n}_with_fallback(std::shared_ptr<const hadrim::HadrimClient> c, FallbackArgs a) {{\n"
        f"  auto op = hadrim::fallback::{n}_with_fallback(*c, a.symbol, a.expiration, a.start_date, "
        f"{', '.join(opts)});\n"
        "  co_return co_await std::move(op);\n}\n")


def fallback_rows(e: model.Endpoint) -> str:
    n = e.name + "_with_fallback"
    params = fallback_params(e)
    count = len(params)
    pos = ", ".join(f'"{p}"' for p in params)
    kinds = ", ".join("Kind::Date" if kind_of(p) == "Date" else "Kind::Str" for p in params)
    flags = ", ".join("-1" for _ in params)
    return (
        f"inline constexpr std::string_view kPos_{n}[] = {{{pos}}};\n"
        f"inline constexpr Kind kKinds_{n}[] = {{{kinds}}};\n"
        f"inline constexpr signed char kFlags_{n}[] = {{{flags}}};\n"
        f"inline PyObject* body_{n}(QuotarchClientObject& s, Value* a, bool) {{\n"
        "  if (!dates_checked(a)) return nullptr;\n"
        f"  return ticks_body<vexa::types::tick::{e.tick}>(\n"
        f"      recipe_{n}(historical(s), FallbackArgs::take(a, {count})), false);\n}}\n"
        f"inline constexpr MethodRow kRow_{n}{{\n"
        f'    {{"{n}", "QuotarchClient", kPos_{n}, {FALLBACK_REQUIRED}}},\n'
        f"    kKinds_{n}, kFlags_{n}, false, &body_{n}}};\n")


def fallback_defs(table: model.Table) -> str:
    out = ["#define QUOTARCH_CLIENT_FALLBACK_DEFS \\"]
    for e in fallback_endpoints(table):
        n = e.name + "_with_fallback"
        out.append(f'  {{"{n}", as_method(&entry<kRow_{n}>), METH_FASTCALL | METH_KEYWORDS, '
                   f"{c_str(fallback_doc(e))}}}, \\")
    out.append("  /* the methods routed by the fallback policy */")
    out.append("")
    return "\n".join(out)


def test_slot(bp: model.BuilderParam, value) -> str:
    contract = "true" if bp.target[0] == "contract" else "false"
    return f'{{"{bp.name}", {contract}, {c_str(json.dumps(value))}}}'


def recipe_rows(table: model.Table) -> str:
    """The rows of the recipes for the native tests. Each endpoint's value slots in recipe
    order (required, then the options of a builder endpoint; `timeout_ms` is the slot after
    them), with whether the value fills the option contract and its default (JSON, "null" when
    absent until set), and the runner `R<&recipe_<name>, I>::run`, `R` given by the test and `I`
    the row's place in the table (a test can run its rows in several units, each instantiating
    only its share of the requests)."""
    out = ["// Generated from endpoints.toml by generate_python.py. Do not edit.",
           "#pragma once\n", '#include <memory>', '#include <span>', '#include <string>',
           '#include <string_view>\n',
           '#include "client/args.h"\n', "namespace quotarch::python::client::test_rows {\n",
           "struct Slot {", "  std::string_view name;", "  bool contract;",
           "  std::string_view default_json;", "};\n",
           "// The request run to its end: empty, or the error it ended with.",
           "using Run = std::string (*)(const std::shared_ptr<const hadrim::HadrimClient>&, "
           "Value*);\n",
           "struct Row {", "  std::string_view name;", "  std::string_view method;",
           "  std::span<const Slot> slots;", "  std::size_t required;",
           "  std::span<const Slot> fixed;  // the values a list row always sends, in `default_json`",
           "  Run run;", "};\n"]
    for e in table.endpoints:
        by_name = {bp.name: bp for bp in e.builder_params}
        names = list(e.required) + ([] if e.kind == "list" else list(e.optional))
        set_ = [test_slot(by_name[n], None if by_name[n].required else by_name[n].param.default)
                for n in names]
        fixed = [test_slot(bp, bp.fixed) for bp in e.builder_params if bp.fixed is not None]
        for label, items in (("Slots", set_), ("Fixed", fixed)):
            out.append(f"inline constexpr Slot k{label}_{e.name}[] = {{{', '.join(items)}}};"
                       if items else f"inline constexpr std::span<const Slot> k{label}_{e.name}{{}};")
    out += ["", "template <template <auto, std::size_t> class R>",
            "inline constexpr Row kRows[] = {"]
    for i, e in enumerate(table.endpoints):
        out.append(f'    {{"{e.name}", "{e.method}", kSlots_{e.name}, {len(e.required)}, '
                   f"kFixed_{e.name}, &R<&recipe_{e.name}, {i}>::run}},")
    out += ["};", "", "}  // namespace quotarch::python::client::test_rows", ""]
    return "\n".join(out)


def class_docs_header(table: model.Table) -> str:
    out = ["// Generated from endpoints.toml by generate_python.py. Do not edit.", "#pragma once\n",
           "#include <string_view>\n", "namespace quotarch::python::class_docs {\n",
           "struct Row {", "  std::string_view name;", "  const char* doc;", "};\n",
           "inline constexpr Row kRows[] = {"]
    out += [f'    {{"{name}", {c_str(text)}}},' for name, text in sorted(table.class_docs.items())]
    out += ["};\n",
            "// The docstring of the class `name` after its text signature; nullptr for a class",
            "// whose docstring the table does not give.",
            "constexpr const char* doc(std::string_view name) {",
            "  for (const Row& r : kRows) {",
            "    if (r.name == name) return r.doc;",
            "  }",
            "  return nullptr;",
            "}\n", "}  // namespace quotarch::python::class_docs", ""]
    return "\n".join(out)


def outputs(table: model.Table):
    head = "// Generated from endpoints.toml by generate_python.py. Do not edit.\n"
    recipes = [head, "#pragma once\n",
               '#include "client/args.h"\n',
               '#include "hadrim/fallback_generated.h"\n',
               "namespace quotarch::python::client {\n"]
    recipes += [recipe(e) for e in table.endpoints]
    recipes += [fallback_recipe(e) for e in fallback_endpoints(table)]
    recipes += ["}  // namespace quotarch::python::client\n"]
    methods = [head, "// Included once, by python/src/client/methods.cpp.\n"]
    methods += [rows(e) for e in table.endpoints]
    methods.append(method_defs(table))
    methods += [fallback_rows(e) for e in fallback_endpoints(table)]
    methods.append(fallback_defs(table))
    return [(Path("client") / "recipes_generated.h", "\n".join(recipes)),
            (Path("client") / "methods_generated.inc", "\n".join(methods)),
            (Path("client") / "recipe_rows_generated.h", recipe_rows(table)),
            (Path("module") / "class_docs_generated.h", class_docs_header(table))]


def main(argv: list[str]) -> int:
    return model.generator_main(argv, __doc__, outputs)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
