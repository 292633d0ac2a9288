"""The endpoint table (endpoints.toml), loaded and checked once for every generator.

`load(path)` returns a `Table`: the request message layouts, the parameters, the tick records
and the 61 endpoint rows, each row with everything derived from it (method, request and
parameter type names, the builder's parameters in order, the layout field each fills). The C++
generator of the core (generate.py) and the generators of the Python module read this model,
never the file, so every fact has one source and one set of checks.
"""

from __future__ import annotations

import sys
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

SERVICE = "BetaEndpoints.BetaKestrium"

# (type, presence) of a layout field -> C++ member type. Only what the table uses.
MEMBER_TYPES = {
    ("string", "plain"): "std::string",
    ("string", "optional"): "std::optional<std::string>",
    ("string", "repeated"): "std::vector<std::string>",
    ("int32", "optional"): "std::optional<std::int32_t>",
    ("double", "optional"): "std::optional<double>",
    ("bool", "optional"): "std::optional<bool>",
    ("map<string,string>", "map"): "StringMap",
}

PARAM_TYPES = ("text", "symbols", "i32", "f64", "bool")
WIRE_FUNCTIONS = (
    "normalize_expiration",
    "wire_strike_opt",
    "wire_right_opt",
    "normalize_interval",
    "normalize_time_of_day",
)
# The fields of the nested option contract, in field order, and the parameters that fill them.
CONTRACT_MESSAGE = "ContractSpec"
CONTRACT_PARAMS = ("symbol", "expiration", "strike", "right")
# Dates a request checks by default: the required ones among these, in the row's order.
DATE_PARAMS = ("date", "start_date", "end_date")
# The layout field types a parameter type may fill: (type, presence).
FILLS = {
    "text": {("string", "plain"), ("string", "optional"), ("string", "repeated")},
    "symbols": {("string", "repeated")},
    "i32": {("int32", "optional")},
    "f64": {("double", "optional")},
    "bool": {("bool", "optional")},
}


class TableError(Exception):
    pass


def camel(snake_name: str) -> str:
    return "".join(w[:1].upper() + w[1:] for w in snake_name.split("_"))


def snake(camel_name: str) -> str:
    return "".join("_" + c.lower() if c.isupper() else c for c in camel_name).lstrip("_")


@dataclass
class Param:
    name: str
    type: str  # one of PARAM_TYPES
    default: object = None  # None: required where required, else absent until set
    wire: str | None = None


@dataclass
class BuilderParam:
    """One parameter of one endpoint's builder (or list method)."""

    param: Param
    required: bool
    # Where it goes in the parameter message: ("field", field) or ("contract", contract field).
    target: tuple[str, dict] | None = None
    fixed: str | None = None  # a list endpoint's constant value

    @property
    def name(self) -> str:
        return self.param.name

    @property
    def optional_absent(self) -> bool:
        """An optional member that is absent until its setter runs."""
        return not self.required and self.param.default is None and self.fixed is None


REST_READS = ("required", "f64", "i32")
REST_COMPUTED = ("midpoint", "quote_ms_of_day")


@dataclass
class RestColumn:
    names: list[str]  # tried in order, the next only when the one before finds nothing
    read: str  # one of REST_READS
    field: str  # the tick record's member


@dataclass
class RestEntry:
    """The endpoint's twin on the local REST interface (generate_rest.py)."""

    path: str
    builder: str
    decoder: str
    interval: bool
    columns: list[RestColumn]
    computed: list[str]


@dataclass
class Endpoint:
    name: str
    layout: str
    method: str
    request: str
    params_type: str
    path: str
    kind: str  # "builder" or "list"
    required: list[str]
    optional: list[str]
    tick: str | None
    bytes_per_row: int | None
    parser: str | None
    column: str | None
    stream: bool
    stream_builder: bool
    dates: list[str]
    description: str | None = None
    # How the Python client bridges the request: "typed" (a typed list, waited in slices, no
    # bound), "snapshot" (a plain list, the blocking form bounded at 5 s) or "strings" (a list
    # row: a StringList of `column`, its timeout a timer from the first run even at 0).
    bridge: str = "typed"
    # What the builder's `stream` docstring says of an exception raised by the handler: "aborts"
    # (the stream is aborted) or "kept" (deliveries stop, the answer is read to its end and the
    # method raises the exception; a KeyboardInterrupt cancels the request at once).
    handler_doc: str = "aborts"
    builder_params: list[BuilderParam] = field(default_factory=list)
    rest: RestEntry | None = None

    @property
    def camel(self) -> str:
        return camel(self.name)

    @property
    def builder(self) -> str:
        return self.camel + "Builder"


BRIDGES = ("typed", "snapshot", "strings")
HANDLER_DOCS = ("aborts", "kept")


@dataclass
class Table:
    messages: dict[str, dict]
    params: dict[str, Param]
    ticks: dict[str, dict]
    endpoints: list[Endpoint]
    methods: list[Endpoint]  # the first endpoint of every gRPC method, in table order
    shared: list[str]  # messages that are not a parameter layout
    layouts: list[str]
    python_builder_order: list[Endpoint] = field(default_factory=list)  # registration order
    # The Python class docstrings that no endpoint gives, by class name, after the text
    # signature (see class_docs).
    class_docs: dict[str, str] = field(default_factory=dict)

    @property
    def builders(self) -> list[Endpoint]:
        return [e for e in self.endpoints if e.kind == "builder"]

    @property
    def lists(self) -> list[Endpoint]:
        return [e for e in self.endpoints if e.kind == "list"]


def _check_messages(messages: dict, used_layouts: set[str]) -> None:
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


def _load_params(raw: dict) -> dict[str, Param]:
    out = {}
    for name, spec in raw.items():
        unknown = set(spec) - {"type", "default", "wire"}
        if unknown:
            raise TableError(f"param {name}: unknown keys {sorted(unknown)}")
        p = Param(name, spec["type"], spec.get("default"), spec.get("wire"))
        if p.type not in PARAM_TYPES:
            raise TableError(f"param {name}: unknown type {p.type}")
        if p.wire is not None and (p.wire not in WIRE_FUNCTIONS or p.type != "text"):
            raise TableError(f"param {name}: bad wire function {p.wire}")
        if p.type == "bool" and not isinstance(p.default, bool):
            raise TableError(f"param {name}: a boolean needs a default")
        if p.type == "text" and p.default is not None and not isinstance(p.default, str):
            raise TableError(f"param {name}: a text default must be a text")
        if p.type in ("i32", "f64", "symbols") and p.default is not None:
            raise TableError(f"param {name}: only texts and booleans have defaults")
        out[name] = p
    return out


def _targets(e: Endpoint, messages: dict, params: dict[str, Param], fixed: dict) -> None:
    fields = {f["name"]: f for f in messages[e.layout]["fields"] if f["presence"] != "reserved"}
    contract = next(
        (f for f in fields.values() if f["presence"] == "message" and f["type"] == CONTRACT_MESSAGE),
        None,
    )
    contract_fields = (
        {f["name"]: f for f in messages[CONTRACT_MESSAGE]["fields"]} if contract else {}
    )
    names = e.required + e.optional + list(fixed)
    if len(set(names)) != len(names):
        raise TableError(f"{e.name}: a parameter is listed twice")
    for name in names:
        if name not in params:
            raise TableError(f"{e.name}: unknown parameter {name}")
        p = params[name]
        bp = BuilderParam(p, required=name in e.required, fixed=fixed.get(name))
        if bp.fixed is not None and p.type != "text":
            raise TableError(f"{e.name}: only texts can be fixed")
        if contract is not None and name in CONTRACT_PARAMS:
            bp.target = ("contract", contract_fields[name])
        elif name in fields:
            f = fields[name]
            if (f["type"], f["presence"]) not in FILLS[p.type]:
                raise TableError(f"{e.name}: {name} ({p.type}) cannot fill {f['type']} {f['presence']}")
            if p.type == "text" and f["presence"] == "repeated" and bp.required is False:
                raise TableError(f"{e.name}: an optional text cannot fill a repeated field")
            bp.target = ("field", f)
        else:
            raise TableError(f"{e.name}: parameter {name} has no field in layout {e.layout}")
        e.builder_params.append(bp)
    if contract is not None:
        missing = [c for c in CONTRACT_PARAMS if c not in names]
        if missing:
            raise TableError(f"{e.name}: the contract needs {missing}")


def _load_rest(e: Endpoint, raw: dict) -> RestEntry:
    unknown = set(raw) - {"path", "builder", "decoder", "interval", "columns", "computed"}
    if unknown:
        raise TableError(f"{e.name}.rest: unknown keys {sorted(unknown)}")
    if e.kind != "builder":
        raise TableError(f"{e.name}.rest: only builder endpoints have a REST twin")
    if not raw.get("path", "").startswith("/"):
        raise TableError(f"{e.name}.rest: the path must start with /")
    columns = []
    for c in raw.get("columns", []):
        names = c["name"].split("|")
        if c.get("read") not in REST_READS or not all(names):
            raise TableError(f"{e.name}.rest: bad column {c}")
        if len(names) > 1 and "field" not in c:
            raise TableError(f"{e.name}.rest: column {c['name']} needs a field")
        columns.append(RestColumn(names, c["read"], c.get("field", names[0])))
    if [(c.names, c.read) for c in columns[:2]] != [(["ms_of_day"], "required"), (["date"], "required")]:
        raise TableError(f"{e.name}.rest: the columns start with ms_of_day and date, both required")
    fields = [c.field for c in columns]
    computed = list(raw.get("computed", []))
    if len(set(fields + computed)) != len(fields) + len(computed):
        raise TableError(f"{e.name}.rest: a record field is filled twice")
    if any(c not in REST_COMPUTED for c in computed):
        raise TableError(f"{e.name}.rest: unknown computed field in {computed}")
    if "interval" in raw and not isinstance(raw["interval"], bool):
        raise TableError(f"{e.name}.rest: interval is true or false")
    return RestEntry(raw["path"], raw["builder"], raw["decoder"], bool(raw.get("interval", False)),
                     columns, computed)


def load(path: Path) -> Table:
    with open(path, "rb") as f:
        raw = tomllib.load(f)
    messages = raw.get("messages", {})
    rows = raw.get("endpoints", [])
    params = _load_params(raw.get("params", {}))
    sets = raw.get("optional_sets", {})
    ticks = raw.get("ticks", {})
    used_layouts = {r["layout"] for r in rows}
    _check_messages(messages, used_layouts)
    for t, spec in ticks.items():
        if not isinstance(spec.get("bytes"), int) or not spec.get("parser"):
            raise TableError(f"tick {t}: needs bytes and parser")

    known_keys = {
        "name", "layout", "method", "required", "optional", "tick", "column", "fixed",
        "stream", "stream_builder", "dates", "rest", "description", "bridge",
        "handler_doc",
    }
    endpoints: list[Endpoint] = []
    methods: dict[str, Endpoint] = {}
    for r in rows:
        name = r["name"]
        unknown = set(r) - known_keys
        if unknown:
            raise TableError(f"{name}: unknown keys {sorted(unknown)}")
        if any(e.name == name for e in endpoints):
            raise TableError(f"endpoint {name} listed twice")
        if r["layout"] not in messages:
            raise TableError(f"{name}: unknown layout {r['layout']}")
        method = r.get("method", "Get" + camel(name))
        stem = method.removeprefix("Get")
        optional = r.get("optional", [])
        if isinstance(optional, str):
            if optional not in sets:
                raise TableError(f"{name}: unknown optional set {optional}")
            optional = list(sets[optional])
        is_list = "column" in r
        if is_list == ("tick" in r):
            raise TableError(f"{name}: give exactly one of tick (builder) and column (list)")
        if is_list and (optional or r.get("stream") or r.get("stream_builder")):
            raise TableError(f"{name}: a list endpoint has no options and no stream")
        if not is_list and r["tick"] not in ticks:
            raise TableError(f"{name}: unknown tick {r['tick']}")
        if "fixed" in r and not is_list:
            raise TableError(f"{name}: only list endpoints have fixed values")
        required = list(r.get("required", []))
        dates = r.get("dates", [d for d in required if d in DATE_PARAMS] if not is_list else [])
        if any(d not in required for d in dates):
            raise TableError(f"{name}: only required parameters are checked as dates")
        tick = None if is_list else r["tick"]
        e = Endpoint(
            name=name,
            layout=r["layout"],
            method=method,
            request=stem + "Request",
            params_type=stem + "RequestQuery",
            path=f"/{SERVICE}/{method}",
            kind="list" if is_list else "builder",
            required=required,
            optional=optional,
            tick=tick,
            bytes_per_row=None if tick is None else ticks[tick]["bytes"],
            parser=None if tick is None else ticks[tick]["parser"],
            column=r.get("column"),
            stream=bool(r.get("stream", False)),
            stream_builder=bool(r.get("stream_builder", False)),
            dates=list(dates),
            description=r.get("description"),
            bridge=r.get("bridge", "strings" if is_list else "typed"),
            handler_doc=r.get("handler_doc", "aborts"),
        )
        if e.handler_doc not in HANDLER_DOCS or (e.handler_doc != "aborts" and not e.stream):
            raise TableError(f"{name}: handler_doc {e.handler_doc!r} needs a stream and one of "
                             f"{HANDLER_DOCS}")
        if (e.bridge == "strings") != is_list or e.bridge not in BRIDGES:
            raise TableError(f"{name}: bridge {e.bridge!r} is not one of {BRIDGES} for its kind "
                             "(\"strings\" is the list rows' own)")
        if e.bridge == "snapshot" and e.stream:
            raise TableError(f"{name}: a snapshot-bounded endpoint has no stream")
        if not isinstance(e.description, str) or not e.description:
            raise TableError(f"{name}: needs a description, the documentation of its method")
        if e.stream_builder and not e.stream:
            raise TableError(f"{name}: a stream builder needs a streaming endpoint")
        _targets(e, messages, params, r.get("fixed", {}))
        if "rest" in r:
            e.rest = _load_rest(e, r["rest"])
        endpoints.append(e)
        prev = methods.setdefault(method, e)
        if prev.layout != e.layout:
            raise TableError(f"{name}: method {method} already has layout {prev.layout}")

    order = raw.get("python_builder_order", [])
    by_name = {e.name: e for e in endpoints}
    if sorted(order) != sorted(by_name):
        raise TableError("python_builder_order must name every endpoint exactly once")
    return Table(
        class_docs=class_docs(raw.get("python_ticks", {}), raw.get("python_docs", {}), ticks),
        python_builder_order=[by_name[n] for n in order],
        messages=messages,
        params=params,
        ticks=ticks,
        endpoints=endpoints,
        methods=list(methods.values()),
        shared=[n for n in messages if n not in used_layouts],
        layouts=[n for n in messages if n in used_layouts],
    )


def class_docs(tick_rows: dict, docs: dict, ticks: dict) -> dict[str, str]:
    """Every class docstring of [python_ticks] and [python_docs], by class name: a tick class's
    summary (and an empty line and its notes), and each `{tick}...` row once per tick class."""
    if sorted(tick_rows) != sorted(ticks):
        raise TableError("python_ticks must give every [ticks] record exactly once")
    out: dict[str, str] = {}
    for name, row in tick_rows.items():
        if set(row) - {"summary", "notes"} or not row.get("summary"):
            raise TableError(f"python_ticks.{name}: needs a summary, and may have notes only")
        out[name] = row["summary"] + (f"\n\n{row['notes']}" if row.get("notes") else "")
    for key, text in docs.items():
        for tick in ticks if "{tick}" in key else [None]:
            name = key if tick is None else key.replace("{tick}", tick)
            if name in out:
                raise TableError(f"python_docs: {name} is given twice")
            out[name] = text if tick is None else text.replace("{tick}", tick)
    return out


def compile_units(endpoints: list[Endpoint], weight, limit: int) -> list[list[Endpoint]]:
    """Generated per-endpoint code split into compile units of at most `limit` weight each
    (`weight(endpoint)`), so that no unit's compile grows with the table. A tick family stays in
    one unit where it fits (its tick's templates are then compiled once); a larger one is cut
    into unit-sized pieces. Pieces are packed first-fit, the largest first; each unit lists its
    endpoints in table order."""
    def total(es: list[Endpoint]) -> int:
        return sum(weight(e) for e in es)

    families: dict[str | None, list[Endpoint]] = {}
    for e in endpoints:
        families.setdefault(e.tick, []).append(e)
    pieces: list[list[Endpoint]] = []
    for family in families.values():
        piece: list[Endpoint] = []
        for e in family:
            if piece and total(piece) + weight(e) > limit:
                pieces.append(piece)
                piece = []
            piece.append(e)
        pieces.append(piece)
    units: list[list[Endpoint]] = []
    for piece in sorted(pieces, key=total, reverse=True):
        for u in units:
            if total(u) + total(piece) <= limit:
                u.extend(piece)
                break
        else:
            units.append(list(piece))
    order = {e.name: i for i, e in enumerate(endpoints)}
    return [sorted(u, key=lambda e: order[e.name]) for u in units]


def write_if_changed(path: Path, text: str) -> None:
    """Writes a generated file, leaving it untouched (and its dependents unbuilt) when the text
    is the same; a new text replaces the old one atomically."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists() and path.read_text() == text:
        return
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text)
    tmp.replace(path)


def generator_main(argv: list[str], usage: str, outputs) -> int:
    """The command line every generator shares: `<table.toml> <output dir>`. `outputs(table)`
    gives (path relative to the output dir, text) pairs; a table error is reported and fails.
    With `--list` first, nothing is written: the paths the generator writes are printed, one a
    line (the build reads them when it is configured)."""
    listing = len(argv) > 1 and argv[1] == "--list"
    if listing:
        argv = argv[:1] + argv[2:]
    if len(argv) != 3:
        print(usage, file=sys.stderr)
        return 2
    try:
        table = load(Path(argv[1]))
    except (TableError, KeyError, tomllib.TOMLDecodeError) as e:
        print(f"{argv[1]}: {e}", file=sys.stderr)
        return 1
    out = Path(argv[2])
    for rel, text in outputs(table):
        if listing:
            print((out / rel).as_posix())
        else:
            write_if_changed(out / rel, text)
    return 0
