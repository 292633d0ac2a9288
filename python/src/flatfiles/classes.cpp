// The flat-file classes `FlatFilesNamespace` and `FlatFileRowList`, and the two flat-file
// members of `QuotarchClient`: the property `flat_files` and the method `flatfile_to_path`.
#include "flatfiles/classes.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "binder/binder.h"
#include "binder/convert.h"
#include "bridge/blocking.h"
#include "client/client_object.h"
#include "flatfiles/parsers.h"
#include "flatfiles/pulls.h"
#include "flatfiles/row_list.h"
#include "module/class_docs_generated.h"
#include "module/steps.h"

namespace quotarch::python::flatfiles {
namespace {

namespace ff = quotarch::flatfiles;
using CoreClient = quotarch::client::QuotarchClient;

// Shares ownership of the core client, which therefore stays alive as long as a namespace made
// from it does, even when the Python client object is gone.
struct FlatFilesNamespaceObject {
  explicit FlatFilesNamespaceObject(std::shared_ptr<CoreClient> c) : inner(std::move(c)) {}
  // The last handle of the core client may go here: its teardown joins threads that may need
  // the interpreter.
  ~FlatFilesNamespaceObject() {
    // keep_if_foreign has to see inner before the next line moves it away; in the other order it
    // would be handed an empty pointer.
    made_in.keep_if_foreign(inner);
    drop_detached(std::move(inner));
  }
  // A deleted move constructor also rules out copying, so the object is built in place from the
  // pointer and its destructor gives up that one share exactly once.
  FlatFilesNamespaceObject(FlatFilesNamespaceObject&&) = delete;

  std::shared_ptr<CoreClient> inner;
  bridge::MadeIn made_in;
  static const ClassRow& catalogue_row();
};

// The decoded pull behind `request` and the shortcuts: runs on the shared runtime through the
// blocking bridge with the client's credentials and flat-file settings; the rows are moved
// into a new row list.
PyObject* pull_decoded(PyObject* self, ff::SecType sec_type, ff::ReqType req_type,
                       std::string_view date) {
  const FlatFilesNamespaceObject& ns = self_of<FlatFilesNamespaceObject>(self);
  if (!ns.made_in.check("flat-files namespace")) return nullptr;
  const CoreClient& client = *ns.inner;
  auto rows = bridge::run_blocking(ff::flatfile_request_decoded_with_config(
      client.credentials(), sec_type, req_type, std::string(date), client.config().flatfiles));
  if (!rows) {
    rows.error().raise();
    return nullptr;
  }
  return make_row_list(std::move(*rows));
}

// The ten shortcuts: name, security type, request type.
#define QUOTARCH_FLATFILE_SHORTCUTS(X)  \
  X(stock_eod, STOCK, EOD)              \
  X(stock_quote, STOCK, QUOTE)          \
  X(stock_trade, STOCK, TRADE)          \
  X(stock_trade_quote, STOCK, TRADE_QUOTE) \
  X(option_eod, OPTION, EOD)            \
  X(option_ohlc, OPTION, OHLC)          \
  X(option_quote, OPTION, QUOTE)        \
  X(option_trade, OPTION, TRADE)        \
  X(option_trade_quote, OPTION, TRADE_QUOTE) \
  X(option_open_interest, OPTION, OPEN_INTEREST)

struct Shortcut {
  std::string_view name;
  ff::SecType sec_type;
  ff::ReqType req_type;
};

// Generated from the macro list: X(stock_eod, STOCK, EOD) becomes {"stock_eod", SecType::STOCK,
// ReqType::EOD} at index 0. The index ties a shortcut's row, descriptor, function and docstring
// together, so they must all follow the order of the same list.
constexpr Shortcut kShortcuts[] = {
#define QUOTARCH_ROW(name, sec, req) {#name, ff::SecType::sec, ff::ReqType::req},
    QUOTARCH_FLATFILE_SHORTCUTS(QUOTARCH_ROW)
#undef QUOTARCH_ROW
};

constexpr std::array<std::string_view, 1> kDateParam{"date"};
constexpr std::array<std::string_view, 3> kRequestParams{"sec_type", "req_type", "date"};
constexpr std::array<std::string_view, 5> kToPathParams{"sec_type", "req_type", "date", "path",
                                                        "format"};
// The last number is how many leading parameters must be given: all 3 here, but 4 of 5 for
// flatfile_to_path, where a missing format leaves a[4] null.
constexpr MethodDescriptor kRequest{"request", "FlatFilesNamespace", kRequestParams, 3};
constexpr MethodDescriptor kToPath{"flatfile_to_path", "QuotarchClient", kToPathParams, 4};

template <std::size_t I>
constexpr MethodDescriptor kShortcutDescriptor{kShortcuts[I].name, "FlatFilesNamespace", kDateParam, 1};

// PyMethodDef has no field for per-method data, so the table index is a template argument and each
// shortcut gets a function of its own. With I = 0, stock_eod pulls STOCK and EOD.
template <std::size_t I>
PyObject* shortcut(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const MethodDescriptor& d = kShortcutDescriptor<I>;
    PyObject* a[1];
    if (!bind(d, args, static_cast<std::size_t>(nargsf), kwnames, a)) return nullptr;
    auto date = arg<PyDateArg>(d, 0, a[0]);
    if (!date) return nullptr;
    return pull_decoded(self, kShortcuts[I].sec_type, kShortcuts[I].req_type, *date);
  });
}

PyObject* request(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind(kRequest, args, static_cast<std::size_t>(nargsf), kwnames, a)) return nullptr;
    // Every argument is extracted before any is parsed.
    for (std::size_t i = 0; i < 2; ++i) {
      // Only the type is checked and the extracted value dropped, because the parsers work on the
      // Python object. With request("BOND", 5, date) the caller hears about the 5 first, not about
      // the unknown BOND.
      if (!arg<Str>(kRequest, i, a[i])) return nullptr;
    }
    auto date = arg<PyDateArg>(kRequest, 2, a[2]);
    if (!date) return nullptr;
    auto sec_type = parse_flatfile_sec_type(a[0]);
    if (!sec_type) return nullptr;
    auto req_type = parse_flatfile_req_type(a[1]);
    if (!req_type) return nullptr;
    return pull_decoded(self, *sec_type, *req_type, *date);
  });
}

PyObject* ns_repr(PyObject*) {
  return PyUnicode_FromString(
      "FlatFilesNamespace(option_*, stock_*; .to_arrow/.to_pandas/.to_polars/.to_list)");
}

template <std::size_t... I>
auto shortcut_defs(std::index_sequence<I...>) {
  return std::array<PyMethodDef, sizeof...(I)>{PyMethodDef{
      nullptr, as_method(&shortcut<I>), METH_FASTCALL | METH_KEYWORDS, nullptr}...};
}

// The text up to the -- line is the form from which CPython derives __text_signature__, so help()
// can show the parameters. The trailing comma separates the array elements.
#define QUOTARCH_DOC(name, sec, req)                                                           \
  #name "($self, date)\n--\n\n"                                                                \
  "Pull one day's " #sec " " #req " flat file (the date as YYYYMMDD text or a date) decoded into memory, " \
  "and return its rows as a `FlatFileRowList`. Same as `request(\"" #sec "\", \"" #req         \
  "\", date)`.",
constexpr const char* kShortcutDocs[] = {QUOTARCH_FLATFILE_SHORTCUTS(QUOTARCH_DOC)};
#undef QUOTARCH_DOC

constexpr std::size_t kShortcutCount = std::size(kShortcuts);
// Without the comma that ends QUOTARCH_DOC, neighbouring literals would merge into one string; the
// count would then fall below the number of rows and the build would stop here.
static_assert(std::size(kShortcutDocs) == kShortcutCount);

// The shortcuts, then `request`, then the end marker.
std::array<PyMethodDef, kShortcutCount + 2> make_methods() {
  // Twelve entries for ten shortcuts: 0 to 9 are the shortcuts, 10 is request and 11 the marker at
  // which CPython stops reading.
  std::array<PyMethodDef, kShortcutCount + 2> out{};
  const auto defs = shortcut_defs(std::make_index_sequence<kShortcutCount>());
  for (std::size_t i = 0; i < kShortcutCount; ++i) {
    out[i] = defs[i];
    out[i].ml_name = kShortcuts[i].name.data();  // a literal: 0-terminated
    out[i].ml_doc = kShortcutDocs[i];
  }
  out[kShortcutCount] = {
      "request", as_method(&request), METH_FASTCALL | METH_KEYWORDS,
      "request($self, sec_type, req_type, date)\n--\n\n"
      "Pull one day's flat file of any security type (\"OPTION\", \"STOCK\", \"INDEX\") and request "
      "type (\"EOD\", \"QUOTE\", \"OPEN_INTEREST\", \"OHLC\", \"TRADE\", \"TRADE_QUOTE\"; case does "
      "not matter) decoded into memory, and return its rows as a `FlatFileRowList`."};
  out[kShortcutCount + 1] = {nullptr, nullptr, 0, nullptr};
  return out;
}

// Must live as long as the type, because CPython's method descriptors point into this table
// instead of copying it. Not const, since the C API takes a mutable PyMethodDef pointer.
std::array<PyMethodDef, kShortcutCount + 2> kNamespaceMethods = make_methods();

const PyType_Slot kNamespaceSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&ns_repr)},
    {0, nullptr},
};

// ---- the members of QuotarchClient ----------------------------------------------------------

PyObject* flat_files(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    QuotarchClientObject* client = client_receiver(self);
    if (!client) return nullptr;
    return new_instance<FlatFilesNamespaceObject>(client->inner);
  });
}

// The null setter makes the property read-only: assigning to it raises AttributeError. The
// descriptor keeps a pointer to this struct, hence the static storage.
PyGetSetDef kFlatFilesProperty = {
    "flat_files", &flat_files, nullptr,
    "The flat-files namespace of this client: a new `FlatFilesNamespace` on every read, sharing "
    "the client's login and settings. Reading it starts nothing.",
    nullptr};

// The unnamed first parameter is null, since install_client_members creates the function without a
// self; the client arrives as args[0] instead.
PyObject* flatfile_to_path(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    PyObject* a[5];
    // Steps over the receiver. For client.flatfile_to_path("STOCK", "EOD", date, path) nargs is 5,
    // so bind sees 4 positional arguments. Keyword values follow the positional ones in args, and
    // moving the start up by one while lowering the count by one leaves them where bind looks for
    // them. With no positional argument there is nothing to skip.
    if (!bind(kToPath, nargs > 0 ? args + 1 : args, nargs > 0 ? nargs - 1 : 0, kwnames, a)) {
      return nullptr;
    }
    QuotarchClientObject* self = client_receiver(nargs > 0 ? args[0] : nullptr);
    if (!self) return nullptr;
    for (std::size_t i = 0; i < 2; ++i) {
      if (!arg<Str>(kToPath, i, a[i])) return nullptr;
    }
    auto date = arg<PyDateArg>(kToPath, 2, a[2]);
    if (!date) return nullptr;
    if (!arg<PathStr>(kToPath, 3, a[3])) return nullptr;
    // An omitted format (null) and None both skip the type check; parse_flatfile_format turns
    // either into csv.
    if (a[4] && a[4] != Py_None && !arg<Str>(kToPath, 4, a[4])) return nullptr;
    auto sec_type = parse_flatfile_sec_type(a[0]);
    if (!sec_type) return nullptr;
    auto req_type = parse_flatfile_req_type(a[1]);
    if (!req_type) return nullptr;
    auto format = parse_flatfile_format(a[4]);
    if (!format) return nullptr;
    const CoreClient& client = *self->inner;
    auto path = bridge::run_blocking(ff::flatfile_request_with_config(
        client.credentials(), *sec_type, *req_type, std::move(*date),
        std::filesystem::path(std::string(*str_view(a[3]))), *format, client.config().flatfiles));
    if (!path) {
      path.error().raise();
      return nullptr;
    }
    const std::string out = path->string();
    // Bytes of the path that are not valid UTF-8 become U+FFFD, so they raise no error at this
    // point, when the file has already been written.
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "replace");
  });
}

PyMethodDef kToPathDef = {
    "flatfile_to_path", as_method(&flatfile_to_path), METH_FASTCALL | METH_KEYWORDS,
    "flatfile_to_path($self, sec_type, req_type, date, path, format=None)\n--\n\n"
    "Pull one day's flat file and write it decoded to `path` as CSV (`format` None or \"csv\") or "
    "JSON lines (\"json\" or \"jsonl\"); the format's extension is added when `path` has none. The "
    "raw download goes to a file of this pull's own beside the output, \"{stem}.{csv|jsonl}.{12 "
    "hex digits}.raw\", removed once the decode has succeeded (and kept after a failed one). A "
    "file already at the final path is replaced only by a complete output: after a failure or "
    "Ctrl-C it is as it was; the new file keeps the old one's mode, and its owner where the "
    "process may set it. A symbolic link at the path is followed; one to nothing is refused. "
    "Returns the final path."};

}  // namespace

const ClassRow& FlatFilesNamespaceObject::catalogue_row() {
  static const ClassRow row{
      .name = "FlatFilesNamespace",
      .module = "quotarch",
      .doc = class_docs::doc("FlatFilesNamespace"),
      .ctor = nullptr,
      .methods = kNamespaceMethods.data(),
      .slots = kNamespaceSlots,
  };
  return row;
}

bool install_client_members(PyObject* type) {
  // prop is neither tested nor released here: set_class_attr gets it as it is, null after a
  // failure included. The same goes for method below.
  PyObject* prop = PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(type), &kFlatFilesProperty);
  if (!set_class_attr(type, "flat_files", prop)) return false;
  PyObject* fn = PyCFunction_NewEx(&kToPathDef, nullptr, nullptr);
  // A built-in function does not bind when read from an instance. The PyInstanceMethod wrapper
  // does, and so puts the client in front of the arguments as args[0], which flatfile_to_path
  // relies on. The wrapper holds its own reference, so fn can be released right after.
  PyObject* method = fn ? PyInstanceMethod_New(fn) : nullptr;
  Py_XDECREF(fn);
  return set_class_attr(type, "flatfile_to_path", method);
}

void register_classes(Module& m) {
  add_class<FlatFilesNamespaceObject>(m);
  add_class<FlatFileRowListObject>(m);
}

}  // namespace quotarch::python::flatfiles
