"""Generates the per-endpoint and per-method code of the core from endpoints.toml.

    python generate.py endpoints.toml OUTPUT_DIR

writes OUTPUT_DIR/proto/beta_endpoints.h and OUTPUT_DIR/proto/beta_endpoints.cpp: the request
message structs with their field tables (encoded by the generic encoder of proto/encode.h), one
`<Method>RequestQuery` and `<Method>Request` name per gRPC method, and the endpoint table with
method paths; and OUTPUT_DIR/proto/beta_kestrium.h: one call stub per gRPC method.
"""

from __future__ import annotations

import sys
import tomllib
from pathlib import Path

SERVICE = "BetaEndpoints.BetaKestrium"

# (type, presence) -> C++ member type. Only what the table uses; anything else is refused.
MEMBER_TYPES = {
    ("string", "plain"): "std::string",
    ("string", "optional"): "std::optional<std::string>",
    ("string", "repeated"): "std::vector<std::string>",
    ("int32", "optional"): "std::optional<std::int32_t>",
    ("double", "optional"): "std::optional<double>",
    ("bool", "optional"): "std::optional<bool>",
    ("map<string,string>", "map"): "StringMap",
}


class TableError(Exception):
    pass


def camel(snake: str) -> str:
    return "".join(w[:1].upper() + w[1:] for w in snake.split("_"))


def snake(camel_name: str) -> str:
    return "".join("_" + c.lower() if c.isupper() else c for c in camel_name).lstrip("_")


def load(path: Path) -> dict:
    with open(path, "rb") as f:
        table = tomllib.load(f)
    messages = table.get("messages", {})
    endpoints = table.get("endpoints", [])
    used_layouts = {e["layout"] for e in endpoints}

    for name, msg in messages.items():
        numbers = [f["n"] for f in msg["fields"]]
        if numbers != sorted(numbers) or len(set(numbers)) != len(numbers):
            raise TableError(f"{name}: field numbers must be unique and ascending")
        for f in msg["fields"]:
            if not 1 <= f["n"] < 2**29:
                raise TableError(f"{name}.{f['name']}: bad field number {f['n']}")
            p = f["presence"]
            if p == "reserved":
                if f["type"] != "string":
                    raise TableError(f"{name}.{f['name']}: only texts can be reserved")
            elif p == "message":
                if f["type"] not in messages or f["type"] in used_layouts:
                    raise TableError(f"{name}.{f['name']}: unknown shared message {f['type']}")
            elif (f["type"], p) not in MEMBER_TYPES:
                raise TableError(f"{name}.{f['name']}: unsupported {f['type']} {p}")

    seen_names = set()
    methods: dict[str, dict] = {}
    for e in endpoints:
        if e["name"] in seen_names:
            raise TableError(f"endpoint {e['name']} listed twice")
        seen_names.add(e["name"])
        if e["layout"] not in messages:
            raise TableError(f"{e['name']}: unknown layout {e['layout']}")
        e.setdefault("method", "Get" + camel(e["name"]))
        stem = e["method"].removeprefix("Get")
        e["request"] = stem + "Request"
        e["params"] = stem + "RequestQuery"
        e["path"] = f"/{SERVICE}/{e['method']}"
        prev = methods.setdefault(e["method"], e)
        if prev["layout"] != e["layout"]:
            raise TableError(f"{e['name']}: method {e['method']} already has layout {prev['layout']}")
    table["messages"] = messages
    table["endpoints"] = endpoints
    table["methods"] = list(methods.values())
    table["shared"] = [n for n in messages if n not in used_layouts]
    table["layouts"] = [n for n in messages if n in used_layouts]
    return table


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


def shared_order(table: dict) -> list[str]:
    """Shared messages, each after the ones it contains."""
    order: list[str] = []

    def visit(n: str) -> None:
        if n in order:
            return
        for f in table["messages"][n]["fields"]:
            if f["presence"] == "message":
                visit(f["type"])
        order.append(n)

    for n in table["shared"]:
        visit(n)
    for n in table["layouts"]:
        for f in table["messages"][n]["fields"]:
            if f["presence"] == "message":
                visit(f["type"])
    return order


def header(table: dict) -> str:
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
        L += emit_struct(n, table["messages"][n], n) + [""]

    L += ["// Parameter message layouts; several methods may share one.", "namespace layout {", ""]
    for n in table["layouts"]:
        L += emit_struct(n, table["messages"][n], n) + [""]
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
    for m in table["methods"]:
        L.append(f"using {m['params']} = layout::{m['layout']};")
        L.append(f"using {m['request']} = Request<{m['params']}>;")
    L += [""]

    L += x_macro(
        "X(endpoint, Method, Request, RequestQuery, Layout) for every endpoint, in table order.",
        "QUOTARCH_BETA_ENDPOINTS",
        [
            f"{e['name']}, {e['method']}, {e['request']}, {e['params']}, {e['layout']}"
            for e in table["endpoints"]
        ],
    )
    L += x_macro(
        "X(Method, Request, RequestQuery, Layout) for every gRPC method, in table order.",
        "QUOTARCH_BETA_METHODS",
        [f"{m['method']}, {m['request']}, {m['params']}, {m['layout']}" for m in table["methods"]],
    )

    L += [
        "namespace beta_kestrium {",
        "",
        f'inline constexpr std::string_view kService = "{SERVICE}";',
        "",
        "enum class EndpointId : std::uint8_t {",
    ]
    L += [f"  {e['name']}," for e in table["endpoints"]]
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
        "};",
        "",
        f"inline constexpr std::size_t kEndpointCount = {len(table['endpoints'])};",
        f"inline constexpr std::size_t kMethodCount = {len(table['methods'])};",
        "",
        "inline constexpr std::array<EndpointInfo, kEndpointCount> kEndpoints = {{",
    ]
    for e in table["endpoints"]:
        L.append(
            f'    {{EndpointId::{e["name"]}, "{e["name"]}", "{e["method"]}", "{e["path"]}", '
            f'"{e["request"]}", "{e["params"]}"}},'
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


def source(table: dict) -> str:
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


def stubs(table: dict) -> str:
    L = [
        "// Generated from core/endpoints/endpoints.toml by core/endpoints/generate.py. Do not edit.",
        "//",
        "// One call stub per gRPC method of the historical service. A stub frames its request, starts",
        "// the server-streaming call on the channel its caller picked and hands back the response",
        "// stream. It sends no deadline (request deadlines are enforced around the whole request by",
        "// its caller), adds no header, does not retry, and logs and counts nothing.",
        "#pragma once",
        "",
        "#include <asio/awaitable.hpp>",
        "#include <memory>",
        "#include <string>",
        "#include <string_view>",
        "#include <utility>",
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
        "// What every stub does. The coroutine owns the channel reference and the request until the",
        "// call has started.",
        "template <class Req>",
        "asio::awaitable<Call> call(std::shared_ptr<Channel> channel, std::string_view path, Req request) {",
        "  co_return co_await channel->server_streaming(std::string(path), request);",
        "}",
        "",
    ]
    for m in table["methods"]:
        stub = stub_name(m["method"])
        L += [
            f"inline asio::awaitable<Call> {stub}(std::shared_ptr<Channel> channel,",
            f"{' ' * (len(stub) + 29)}{m['request']} request) {{",
            f'  return call(std::move(channel), "{m["path"]}", std::move(request));',
            "}",
        ]
    L += [""] + x_macro(
        "X(stub, Method, Request) for every gRPC method, in table order.",
        "QUOTARCH_BETA_STUBS",
        [f"{stub_name(m['method'])}, {m['method']}, {m['request']}" for m in table["methods"]],
    )
    L += ["}  // namespace quotarch::proto::beta_kestrium", ""]
    return "\n".join(L)


def write(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text)
    tmp.replace(path)


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        table = load(Path(argv[1]))
    except (TableError, KeyError, tomllib.TOMLDecodeError) as e:
        print(f"{argv[1]}: {e}", file=sys.stderr)
        return 1
    out = Path(argv[2])
    write(out / "proto" / "beta_endpoints.h", header(table))
    write(out / "proto" / "beta_endpoints.cpp", source(table))
    write(out / "proto" / "beta_kestrium.h", stubs(table))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
