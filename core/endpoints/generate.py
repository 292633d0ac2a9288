"""Generates the per-endpoint and per-method code of the core from endpoints.toml.

    python generate.py endpoints.toml OUTPUT_DIR

writes, below OUTPUT_DIR:
- proto/beta_endpoints.{h,cpp}: the request message structs with their field tables (encoded by
  the generic encoder of proto/encode.h), one `<Method>RequestQuery` and `<Method>Request` name
  per gRPC method, and the endpoint table with method paths and per-endpoint facts;
- proto/beta_kestrium.{h,cpp}: one call stub per gRPC method;
- hadrim/endpoints/parsed_endpoints_generated.h and parsed_endpoints_generated_<n>.cpp: one
  request builder per endpoint with tick records (parameters, setters, parameter-message
  filling, date checks, parser), the stream builders, and HadrimClient's builder constructors
  (client_methods_generated.inc, included in the class); the sources are several compile units,
  whole tick families each (builder_units);
- hadrim/endpoints/list_endpoints_generated.{h,cpp}: the list endpoints' parameters, messages and
  HadrimClient's list requests (declared in client_methods_generated.inc).
The table is read and checked by model.py, which the Python module's generator shares.
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from model import (  # noqa: E402
    CONTRACT_PARAMS, MEMBER_TYPES, SERVICE, Endpoint, Table, camel, compile_units, generator_main, snake)

def x_macro(comment: str, name: str, rows: list[str]) -> list[str]:
    """A `#define name(X)` with one X(...) row a line, in the given order."""
    body = [f"  X({r})" for r in rows]
    return [f"// {comment}", f"#define {name}(X) \\"] + [b + " \\" for b in body[:-1]] + [body[-1], ""]


def stub_name(method: str) -> str:
    return "get_" + snake(method.removeprefix("Get"))


def member_type(f: dict) -> str:
    if f["presence"] == "message":
        return f"std::optional<{f['type']}>"
    return MEMBER_TYPES[(f["type"], f["presence"])]


def emit_struct(name: str, msg: dict, full_name: str) -> list[str]:
    fields = [f for f in msg["fields"] if f["presence"] != "reserved"]
    out = [f"struct {name} {{"]
    for f in fields:
        out.append(f"  {member_type(f)} {f['name']};")
    if fields:
        out.append("")
    out.append(f'  static constexpr std::string_view kName = "{full_name}";')
    rows = [f'field({f["n"]}, "{f["name"]}", &{name}::{f["name"]})' for f in fields]
    out.append("  static constexpr auto fields() {")
    out.append("    return std::make_tuple(" + ",\n                           ".join(rows) + ");")
    out.append("  }")
    never = [f"{f['n']} ({f['name']})" for f in msg["fields"] if f["presence"] == "reserved"]
    if never:
        out.insert(0, f"// Never written: field {', '.join(never)}.")
    out.append("};")
    return out


def shared_order(table: Table) -> list[str]:
    """Shared messages, each after the ones it contains."""
    order: list[str] = []

    def visit(n: str) -> None:
        if n in order:
            return
        for f in table.messages[n]["fields"]:
            if f["presence"] == "message":
                visit(f["type"])
        order.append(n)

    for n in table.shared:
        visit(n)
    for n in table.layouts:
        for f in table.messages[n]["fields"]:
            if f["presence"] == "message":
                visit(f["type"])
    return order


def header(table: Table) -> str:
    L: list[str] = [
        "// Generated from core/endpoints/endpoints.toml by core/endpoints/generate.py. Do not edit.",
        "#pragma once",
        "",
        "#include <array>",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <optional>",
        "#include <string>",
        "#include <string_view>",
        "#include <tuple>",
        "#include <vector>",
        "",
        '#include "proto/encode.h"',
        "",
        "namespace quotarch::proto {",
        "",
    ]
    for n in shared_order(table):
        L += emit_struct(n, table.messages[n], n) + [""]

    L += ["// Parameter message layouts; several methods may share one.", "namespace layout {", ""]
    for n in table.layouts:
        L += emit_struct(n, table.messages[n], n) + [""]
    L += ["}  // namespace layout", ""]

    L += [
        "// The envelope every method sends: the request header and the method's parameters.",
        "template <class Params>",
        "struct Request {",
        "  std::optional<QueryInfo> query_info;",
        "  std::optional<Params> params;",
        "",
        '  static constexpr std::string_view kName = "Request";',
        "  static constexpr auto fields() {",
        '    return std::make_tuple(field(1, "query_info", &Request::query_info),',
        '                           field(2, "params", &Request::params));',
        "  }",
        "};",
        "",
        "// One parameter message and one request name per method.",
    ]
    for m in table.methods:
        L.append(f"using {m.params_type} = layout::{m.layout};")
        L.append(f"using {m.request} = Request<{m.params_type}>;")
    L += [""]

    L += x_macro(
        "X(endpoint, Method, Request, RequestQuery, Layout) for every endpoint, in table order.",
        "QUOTARCH_BETA_ENDPOINTS",
        [
            f"{e.name}, {e.method}, {e.request}, {e.params_type}, {e.layout}"
            for e in table.endpoints
        ],
    )
    L += x_macro(
        "X(Method, Request, RequestQuery, Layout) for every gRPC method, in table order.",
        "QUOTARCH_BETA_METHODS",
        [f"{m.method}, {m.request}, {m.params_type}, {m.layout}" for m in table.methods],
    )

    L += [
        "namespace beta_kestrium {",
        "",
        f'inline constexpr std::string_view kService = "{SERVICE}";',
        "",
        "enum class EndpointId : std::uint8_t {",
    ]
    L += [f"  {e.name}," for e in table.endpoints]
    L += [
        "};",
        "",
        "struct EndpointInfo {",
        "  EndpointId id;",
        "  std::string_view name;          // the endpoint, e.g. option_history_quote",
        "  std::string_view method;        // the gRPC method, e.g. GetOptionHistoryQuote",
        "  std::string_view path;          // the HTTP/2 path of the method",
        "  std::string_view request_type;  // e.g. OptionHistoryQuoteRequest",
        "  std::string_view params_type;   // e.g. OptionHistoryQuoteRequestQuery",
        "  std::string_view tick;          // its record type, empty for a list endpoint",
        "  std::uint32_t bytes_per_row;    // what a row counts for the size warning; 0 for a list",
        "  bool streamable;                // also has a streaming form",
        "  std::string_view column;        // the column a list endpoint returns, else empty",
        "};",
        "",
        f"inline constexpr std::size_t kEndpointCount = {len(table.endpoints)};",
        f"inline constexpr std::size_t kMethodCount = {len(table.methods)};",
        "",
        "inline constexpr std::array<EndpointInfo, kEndpointCount> kEndpoints = {{",
    ]
    for e in table.endpoints:
        L.append(
            f'    {{EndpointId::{e.name}, "{e.name}", "{e.method}", "{e.path}", '
            f'"{e.request}", "{e.params_type}", "{e.tick or ""}", {e.bytes_per_row or 0}, '
            f'{"true" if e.stream else "false"}, "{e.column or ""}"}},'
        )
    L += [
        "}};",
        "",
        "constexpr const EndpointInfo& endpoint_info(EndpointId id) {",
        "  return kEndpoints[static_cast<std::size_t>(id)];",
        "}",
        "",
        "// The endpoint of that name, or nullptr.",
        "const EndpointInfo* find_endpoint(std::string_view name);",
        "",
        "}  // namespace beta_kestrium",
        "}  // namespace quotarch::proto",
        "",
    ]
    return "\n".join(L)


def source(table: Table) -> str:
    return "\n".join(
        [
            "// Generated from core/endpoints/endpoints.toml by core/endpoints/generate.py. Do not edit.",
            '#include "proto/beta_endpoints.h"',
            "",
            "namespace quotarch::proto::beta_kestrium {",
            "",
            "const EndpointInfo* find_endpoint(std::string_view name) {",
            "  for (const auto& e : kEndpoints) {",
            "    if (e.name == name) return &e;",
            "  }",
            "  return nullptr;",
            "}",
            "",
            "}  // namespace quotarch::proto::beta_kestrium",
            "",
        ]
    )


def stubs(table: Table) -> str:
    L = [
        "// Generated from core/endpoints/endpoints.toml by core/endpoints/generate.py. Do not edit.",
        "//",
        "// One call stub per gRPC method of the historical service. A stub frames its request, starts",
        "// the server-streaming call on the channel its caller picked and hands back the response",
        "// stream. It sends no deadline (request deadlines are enforced around the whole request by",
        "// its caller), adds no header, does not retry, and logs and counts nothing.",
        "// A stub frames its request when it is called and hands the frame to the one coroutine that",
        "// all of them share (in beta_kestrium.cpp); this header is read by most units of the core and",
        "// of the module.",
        "#pragma once",
        "",
        "#include <asio/awaitable.hpp>",
        "#include <memory>",
        "",
        '#include "grpc/channel.h"',
        '#include "proto/beta_endpoints.h"',
        "",
        "namespace quotarch::proto::beta_kestrium {",
        "",
        "using grpc::channel::Channel;",
        "// The response stream of ResponseData messages, or the channel's error.",
        "using Call = Channel::Call;",
        "",
    ]
    for m in table.methods:
        stub = stub_name(m.method)
        L += [
            f"asio::awaitable<Call> {stub}(std::shared_ptr<Channel> channel, {m.request} request);",
        ]
    L += [""] + x_macro(
        "X(stub, Method, Request) for every gRPC method, in table order.",
        "QUOTARCH_BETA_STUBS",
        [f"{stub_name(m.method)}, {m.method}, {m.request}" for m in table.methods],
    )
    L += ["}  // namespace quotarch::proto::beta_kestrium", ""]
    return "\n".join(L)


def stubs_source(table: Table) -> str:
    L = [
        GENERATED,
        '#include "proto/beta_kestrium.h"',
        "",
        "#include <string>",
        "#include <string_view>",
        "#include <utility>",
        "",
        "namespace quotarch::proto::beta_kestrium {",
        "",
        "namespace {",
        "",
        "// What every stub does once it has framed its request (one coroutine for all of them): the",
        "// coroutine owns the channel reference until the call has started.",
        "asio::awaitable<Call> call(std::shared_ptr<Channel> channel, std::string_view path,",
        "                           vexa::Expected<grpc::Bytes, grpc::codec::CodecError> frame) {",
        "  // Named first: GCC 12 mishandles by-value arguments of a coroutine inside co_await.",
        "  auto started = channel->server_streaming_framed(std::string(path), std::move(frame));",
        "  co_return co_await std::move(started);",
        "}",
        "",
        "}  // namespace",
        "",
    ]
    for m in table.methods:
        stub = stub_name(m.method)
        L += [
            f"asio::awaitable<Call> {stub}(std::shared_ptr<Channel> channel, {m.request} request) {{",
            f'  return call(std::move(channel), "{m.path}", grpc::codec::Codec<{m.request}>::encode(request));',
            "}",
        ]
    L += ["", "}  // namespace quotarch::proto::beta_kestrium", ""]
    return "\n".join(L)



GENERATED = "// Generated from core/endpoints/endpoints.toml by core/endpoints/generate.py. Do not edit."

# C++ type of a builder member: (param type, absent until set) -> type.
BUILDER_TYPES = {
    ("text", False): "std::string",
    ("text", True): "std::optional<std::string>",
    ("symbols", False): "SymbolInput",
    ("i32", True): "std::optional<std::int32_t>",
    ("f64", True): "std::optional<double>",
    ("bool", False): "bool",
}
SETTER_ARGS = {"text": "std::string_view", "i32": "std::int32_t", "f64": "double", "bool": "bool"}
WIRE_CALLS = {
    "normalize_expiration": "wire_semantics::normalize_expiration",
    "wire_strike_opt": "wire_semantics::wire_strike_opt",
    "normalize_interval": "normalize_interval",
    "normalize_time_of_day": "normalize_time_of_day",
}


def cpp_literal(v) -> str:
    if isinstance(v, bool):
        return "true" if v else "false"
    return '"' + str(v).replace("\\", "\\\\").replace('"', '\\"') + '"'


def member_decl(bp) -> str:
    ctype = BUILDER_TYPES[(bp.param.type, bp.optional_absent)]
    init = ""
    if not bp.required and bp.param.default is not None:
        init = " = " + cpp_literal(bp.param.default)
    elif ctype == "bool":
        init = " = false"
    return f"  {ctype} {bp.name}{init};"


def params_struct(e: Endpoint) -> list[str]:
    L = [f"// The parameters of {e.name}, as the caller gave them.", f"struct {e.camel}Params {{"]
    L += [member_decl(bp) for bp in e.builder_params if bp.fixed is None]
    if e.kind == "builder":
        L.append("  std::optional<config::Duration> timeout;  // none: no deadline")
    L.append("};")
    return L


def value_expr(bp) -> str:
    """The wire value of one parameter (never the fallible right)."""
    src = cpp_literal(bp.fixed) if bp.fixed is not None else f"p.{bp.name}"
    w = bp.param.wire
    return f"{WIRE_CALLS[w]}({src})" if w else src


def fill_lines(e: Endpoint, table: Table) -> list[str]:
    """Body of build_params: the contract first (symbol, expiration, strike, right), then the
    other fields in field order."""
    L = [f"  proto::{e.params_type} out;"]
    by_name = {bp.name: bp for bp in e.builder_params}
    contract = [bp for bp in e.builder_params if bp.target[0] == "contract"]
    if contract:
        cfield = next(f for f in table.messages[e.layout]["fields"] if f["presence"] == "message")
        L.append(f"  auto& contract = out.{cfield['name']}.emplace();")
        for name in CONTRACT_PARAMS:
            bp = by_name[name]
            if bp.param.wire == "wire_right_opt":
                src = cpp_literal(bp.fixed) if bp.fixed is not None else f"p.{name}"
                L += [
                    f"  auto {name} = wire_semantics::wire_right_opt({src});",
                    f"  if (!{name}) return vexa::unexpected(Error::from({name}.error()));",
                    f"  contract.{name} = std::move(*{name});",
                ]
            else:
                L.append(f"  contract.{name} = {value_expr(bp)};")
    fields = [f for f in table.messages[e.layout]["fields"] if f["presence"] not in ("reserved", "message")]
    for f in fields:
        bp = by_name.get(f["name"])
        if bp is None or bp.target[0] != "field":
            continue
        if bp.param.type == "symbols":
            L.append(f"  out.{f['name']} = p.{bp.name}.symbols;")
        elif f["presence"] == "repeated":
            L.append(f"  out.{f['name']}.push_back({value_expr(bp)});")
        elif bp.optional_absent and f["presence"] == "plain":
            L.append(f"  out.{f['name']} = p.{bp.name}.value_or(std::string());")
        else:
            L.append(f"  out.{f['name']} = {value_expr(bp)};")
    L.append("  return out;")
    return L


def builder_class(e: Endpoint, cls: str, with_ops: bool) -> list[str]:
    setters = [bp for bp in e.builder_params if not bp.required]
    L = [
        f"class {cls} {{",
        " public:",
        f"  using Params = {e.camel}Params;",
        f"  using Tick = vexa::types::tick::{e.tick};",
        f"  using Request = proto::{e.request};",
        f"  static constexpr EndpointId kId = EndpointId::{e.name};",
        f'  static constexpr std::string_view kEndpoint = "{e.name}";',
        f"  static constexpr std::uint64_t kBytesPerRow = {e.bytes_per_row};",
        f"  static constexpr bool kStreamable = {'true' if e.stream else 'false'};",
        "",
        f"  {cls}(std::shared_ptr<const HadrimClient> client, Params params) noexcept",
        "      : client_(std::move(client)), p_(std::move(params)) {}",
        "",
    ]
    for bp in setters:
        arg = SETTER_ARGS[bp.param.type]
        store = f"p_.{bp.name}.emplace(v)" if bp.optional_absent else (
            f"p_.{bp.name}.assign(v)" if bp.param.type == "text" else f"p_.{bp.name} = v")
        L.append(f"  {cls} {bp.name}({arg} v) && {{")
        L.append(f"    {store};")
        L.append("    return std::move(*this);")
        L.append("  }")
    L += [
        f"  {cls} timeout(config::Duration d) && {{",
        "    p_.timeout = d;",
        "    return std::move(*this);",
        "  }",
        "",
        "  const Params& params() const noexcept { return p_; }",
        "  const std::shared_ptr<const HadrimClient>& client() const noexcept { return client_; }",
    ]
    if with_ops:
        L += [
            "",
            "  // The parameter message of one attempt: the wire forms, computed anew each time.",
            f"  static Result<proto::{e.params_type}> build_params(const Params& p);",
            "  // The date checks of the request, in order, before anything else runs.",
            "  static Result<void> check_dates(const Params& p);",
            "  // The call stub of the endpoint's method.",
            "  static asio::awaitable<proto::beta_kestrium::Call> call(",
            "      std::shared_ptr<grpc::channel::Channel> channel, Request request) {",
            f"    return proto::beta_kestrium::{stub_name(e.method)}(std::move(channel), std::move(request));",
            "  }",
            "  // The records of one decoded table (the whole answer, or one chunk of it under the",
            "  // answer's headers).",
            "  static vexa::Expected<std::vector<Tick>, decode::error::DecodeError> parse(",
            "      const proto::DataTable& table);",
            "",
            "  // The buffered request: lazy (nothing runs before the first resume), one allocation.",
            "  // The client must stay alive until it completes or is dropped (the request holds it).",
            "  asio::awaitable<Result<Records<Tick>>> into_future() &&;",
        ]
    if e.stream:
        L += [
            "",
            "  // The streamed request: each chunk's records go to `handler` as they arrive; after a",
            "  // retry the handler sees the stream again from its first chunk. Lazy like the buffered",
            "  // request; the handler is shared with the request until it completes or is dropped.",
            "  asio::awaitable<Result<void>> stream(std::shared_ptr<macros::ChunkHandler<Tick>> handler) &&;",
        ]
    L += [
        "",
        " private:",
        "  std::shared_ptr<const HadrimClient> client_;",
        "  Params p_;",
        "};",
    ]
    return L


def builders_header(table: Table) -> str:
    L = [
        GENERATED,
        "//",
        "// One request builder per endpoint with tick records: its parameters (required ones as",
        "// given, optional ones at their defaults or absent), one consuming setter per optional",
        "// parameter and `timeout`, and the endpoint's facts for the request engine. Builders check",
        "// and normalise nothing; the request does, on every attempt.",
        "#pragma once",
        "",
        "#include <asio/awaitable.hpp>",
        "#include <cstdint>",
        "#include <memory>",
        "#include <optional>",
        "#include <string>",
        "#include <string_view>",
        "#include <utility>",
        "#include <vector>",
        "",
        '#include "config/duration.h"',
        '#include "error/error.h"',
        '#include "hadrim/endpoints/chunk_handler.h"',
        '#include "hadrim/endpoints/request.h"',
        '#include "hadrim/decode/error.h"',
        '#include "hadrim/endpoints/symbol_input.h"',
        '#include "hadrim/tick_buffer.h"',
        '#include "proto/beta_endpoints.h"',
        '#include "proto/beta_kestrium.h"',
        '#include "proto/response.h"',
        '#include "vexa/types/tick.h"',
        "",
        "namespace quotarch::hadrim::endpoints {",
        "",
        "using proto::beta_kestrium::EndpointId;",
        "using hadrim::Records;",
        "",
    ]
    for e in table.builders:
        L += params_struct(e) + [""]
        L += builder_class(e, e.builder, True) + [""]
        if e.stream_builder:
            L += [f"// Made by HadrimClient::{e.name}_stream: the parameters and setters of {e.builder}."]
            L += builder_class(e, e.camel + "StreamBuilder", False) + [""]
    L += x_macro(
        "X(endpoint, Builder) for every builder endpoint, in table order.",
        "QUOTARCH_HADRIM_BUILDERS",
        [f"{e.name}, {e.builder}" for e in table.builders],
    )
    L += x_macro(
        "X(endpoint, StreamBuilder) for every stream builder.",
        "QUOTARCH_HADRIM_STREAM_BUILDERS",
        [f"{e.name}, {e.camel}StreamBuilder" for e in table.builders if e.stream_builder],
    )
    # Per builder, its parameters as X(name, type): the required ones (constructor arguments)
    # and the optional ones (setters), each in order.
    for e in table.builders:
        for suffix, required in (("REQUIRED", True), ("SETTERS", False)):
            rows = [f"{bp.name}, {bp.param.type}" for bp in e.builder_params if bp.required == required]
            macro = f"QUOTARCH_HADRIM_{suffix}_{e.name}"  # pasteable from the endpoint name
            if rows:
                L += x_macro(f"X(parameter, type) of {e.builder}.", macro, rows)
            else:
                L += [f"#define {macro}(X)", ""]
    L += ["}  // namespace quotarch::hadrim::endpoints", ""]
    return "\n".join(L)


def required_args(e: Endpoint) -> str:
    return ", ".join(
        ("const endpoints::SymbolInput& " if bp.param.type == "symbols" else "std::string_view ") + bp.name
        for bp in e.builder_params if bp.required)


def required_init(e: Endpoint) -> str:
    return ", ".join(
        (bp.name if bp.param.type == "symbols" else f"std::string({bp.name})")
        for bp in e.builder_params if bp.required)


# The builder code is compiled in several units of at most this many request engines each (a
# buffered request or a streamed one). A unit's headers and the templates its engines share are
# compiled once per unit, so fewer units take less time in all (two units of 8 take a third more
# than one of 16); a unit of 16 needs about 1.2 GB of compiler memory.
ENGINES_PER_UNIT = 16


def builder_units(table: Table) -> list[list[Endpoint]]:
    return compile_units(table.builders, lambda e: 1 + int(e.stream), ENGINES_PER_UNIT)


def builders_source(table: Table, unit: list[Endpoint]) -> str:
    L = [
        GENERATED,
        "// One compile unit of the builder endpoints: " + ", ".join(e.name for e in unit) + ".",
        '#include "hadrim/endpoints/parsed_endpoints_generated.h"',
        "",
        '#include "hadrim/client.h"',
        '#include "hadrim/decode/cell/decode_generated.h"',
        '#include "hadrim/decode/dual_type_columns.h"',
        '#include "hadrim/endpoints/buffered.h"',
        '#include "hadrim/endpoints/normalize.h"',
        '#include "hadrim/endpoints/streaming.h"',
        '#include "hadrim/validate.h"',
        '#include "hadrim/wire_semantics.h"',
        "",
        "namespace quotarch::hadrim::endpoints {",
        "",
        "namespace {",
        "using namespace decode::cell::decode_generated;",
        "using decode::dual_type_columns::parse_calendar_days_v3;",
        "using decode::dual_type_columns::parse_option_contracts_v3;",
        "}  // namespace",
        "",
    ]
    for e in unit:
        b = e.builder
        L += [f"Result<proto::{e.params_type}> {b}::build_params([[maybe_unused]] const Params& p) {{"]
        L += fill_lines(e, table)
        L += ["}", ""]
        L += [f"Result<void> {b}::check_dates([[maybe_unused]] const Params& p) {{"]
        for d in e.dates:
            L += [f"  if (auto r = validate::validate_date_required(p.{d}); !r) return r;"]
        L += ["  return {};", "}", ""]
        L += [
            f"asio::awaitable<Result<Records<{b}::Tick>>> {b}::into_future() && {{",
            f"  return run_buffered<{b}>(std::move(client_), std::move(p_));",
            "}",
            "",
            f"vexa::Expected<std::vector<{b}::Tick>, decode::error::DecodeError> {b}::parse(",
            "    const proto::DataTable& table) {",
            f"  return {e.parser}(table);",
            "}",
            "",
        ]
    for e in unit:
        if not e.stream:
            continue
        for cls in [e.builder] + ([e.camel + "StreamBuilder"] if e.stream_builder else []):
            L += [
                f"asio::awaitable<Result<void>> {cls}::stream(",
                f"    std::shared_ptr<macros::ChunkHandler<Tick>> handler) && {{",
                f"  return run_streaming<{e.builder}>(std::move(client_), std::move(p_), std::move(handler));",
                "}",
                "",
            ]
    L += ["}  // namespace quotarch::hadrim::endpoints", "", "namespace quotarch::hadrim {", ""]
    for e in unit:
        for cls, method in [(e.builder, e.name)] + ([(e.camel + "StreamBuilder", e.name + "_stream")] if e.stream_builder else []):
            L += [
                f"endpoints::{cls} HadrimClient::{method}({required_args(e)}) const {{",
                f"  return endpoints::{cls}(shared_from_this(), {{{required_init(e)}}});",
                "}",
                "",
            ]
    L += ["}  // namespace quotarch::hadrim", ""]
    return "\n".join(L)


def client_methods(table: Table) -> str:
    L = [
        GENERATED,
        "// Included inside class HadrimClient: one builder constructor per builder endpoint, named",
        "// after it, taking the required parameters in order. The builder shares the client.",
    ]
    for e in table.builders:
        L.append(f"endpoints::{e.builder} {e.name}({required_args(e)}) const;")
        if e.stream_builder:
            L.append(f"endpoints::{e.camel}StreamBuilder {e.name}_stream({required_args(e)}) const;")
    L += [
        "",
        "// One list request per list endpoint, named after it, taking its required parameters in",
        "// order: the texts of the endpoint's column, in row order. Nothing runs before the first",
        "// resume; the request shares this client. `timeout_ms` bounds the whole request (the",
        "// permit wait and the extraction included); 0 is an immediate deadline, absent none.",
    ]
    for e in table.lists:
        L.append(f"asio::awaitable<Result<std::vector<std::string>>> {e.name}({list_args(e)}) const;")
    return "\n".join(L) + "\n"


def list_args(e: Endpoint) -> str:
    args = [f"std::string_view {bp.name}" for bp in e.builder_params if bp.required]
    return ", ".join(args + ["std::optional<std::uint64_t> timeout_ms = std::nullopt"])


def lists_header(table: Table) -> str:
    L = [
        GENERATED,
        "//",
        "// The list endpoints: their parameters, the parameter message of one attempt and the",
        "// column each returns.",
        "#pragma once",
        "",
        "#include <asio/awaitable.hpp>",
        "#include <memory>",
        "#include <string>",
        "#include <string_view>",
        "",
        '#include "error/error.h"',
        '#include "proto/beta_endpoints.h"',
        '#include "proto/beta_kestrium.h"',
        "",
        "namespace quotarch::hadrim::endpoints {",
        "",
    ]
    for e in table.lists:
        L += params_struct(e) + [""]
        L += [
            f"struct {e.camel}List {{",
            f"  using Params = {e.camel}Params;",
            f"  using Request = proto::{e.request};",
            f"  static constexpr proto::beta_kestrium::EndpointId kId = proto::beta_kestrium::EndpointId::{e.name};",
            f'  static constexpr std::string_view kEndpoint = "{e.name}";',
            f'  static constexpr std::string_view kColumn = "{e.column}";',
            f"  static Result<proto::{e.params_type}> build_params(const Params& p);",
            "  static asio::awaitable<proto::beta_kestrium::Call> call(",
            "      std::shared_ptr<grpc::channel::Channel> channel, Request request) {",
            f"    return proto::beta_kestrium::{stub_name(e.method)}(std::move(channel), std::move(request));",
            "  }",
            "};",
            "",
        ]
    L += x_macro(
        "X(endpoint, List) for every list endpoint, in table order.",
        "QUOTARCH_HADRIM_LISTS",
        [f"{e.name}, {e.camel}List" for e in table.lists],
    )
    L += ["}  // namespace quotarch::hadrim::endpoints", ""]
    return "\n".join(L)


def lists_source(table: Table) -> str:
    L = [
        GENERATED,
        '#include "hadrim/endpoints/list_endpoints_generated.h"',
        "",
        '#include "hadrim/client.h"',
        '#include "hadrim/endpoints/list.h"',
        '#include "hadrim/wire_semantics.h"',
        "",
        "namespace quotarch::hadrim::endpoints {",
        "",
    ]
    for e in table.lists:
        L += [f"Result<proto::{e.params_type}> {e.camel}List::build_params([[maybe_unused]] const Params& p) {{"]
        L += fill_lines(e, table)
        L += ["}", ""]
    L += ["}  // namespace quotarch::hadrim::endpoints", "", "namespace quotarch::hadrim {", ""]
    for e in table.lists:
        init = ", ".join(f"std::string({bp.name})" for bp in e.builder_params if bp.required)
        L += [
            f"asio::awaitable<Result<std::vector<std::string>>> HadrimClient::{e.name}({list_args(e).replace(' = std::nullopt', '')}) const {{",
            f"  return endpoints::run_list<endpoints::{e.camel}List>(shared_from_this(), {{{init}}}, timeout_ms);",
            "}",
            "",
        ]
    L += ["}  // namespace quotarch::hadrim", ""]
    return "\n".join(L)


def outputs(table: Table):
    ep = Path("hadrim") / "endpoints"
    return [
        (Path("proto") / "beta_endpoints.h", header(table)),
        (Path("proto") / "beta_endpoints.cpp", source(table)),
        (Path("proto") / "beta_kestrium.h", stubs(table)),
        (Path("proto") / "beta_kestrium.cpp", stubs_source(table)),
        (ep / "parsed_endpoints_generated.h", builders_header(table)),
        *[(ep / f"parsed_endpoints_generated_{i}.cpp", builders_source(table, unit))
          for i, unit in enumerate(builder_units(table))],
        (ep / "client_methods_generated.inc", client_methods(table)),
        (ep / "list_endpoints_generated.h", lists_header(table)),
        (ep / "list_endpoints_generated.cpp", lists_source(table)),
    ]


def main(argv: list[str]) -> int:
    return generator_main(argv, __doc__, outputs)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
