// The streaming event classes and their payload class `ContractRef`, all expanded from the
// event table: state, getters, `kind`, reprs, docstrings and registration.
#include "streaming/events.h"

#include <cmath>
#include <string_view>

#include "binder/binder.h"
#include "bridge/pyref.h"
#include "error/text.h"
#include "module/catalogue.h"
#include "module/steps.h"
#include "streaming/fluent.h"
#include "vexa/types/enums.h"

namespace quotarch::python {
namespace streaming {
namespace {

using bridge::PyRef;

// Decodes strictly: bytes that are not valid UTF-8 give nullptr with `UnicodeDecodeError` set. The
// `to_py` overload for strings replaces them instead.
PyObject* text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// --- ContractRef

struct ContractRefObject {
  // A value of its own, holding no link to the core contract, so it can outlive the event it came
  // from.
  ContractRefValue v;
  static const ClassRow& catalogue_row();
};

PyObject* opt_int(const std::optional<std::int32_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromLong(*v);
}

PyObject* cr_symbol(PyObject* self, void*) { return text(self_of<ContractRefObject>(self).v.symbol); }
PyObject* cr_sec_type(PyObject* self, void*) { return text(self_of<ContractRefObject>(self).v.sec_type); }
PyObject* cr_expiration(PyObject* self, void*) { return opt_int(self_of<ContractRefObject>(self).v.expiration); }
PyObject* cr_strike(PyObject* self, void*) { return opt_int(self_of<ContractRefObject>(self).v.strike); }
PyObject* cr_right(PyObject* self, void*) {
  const auto& r = self_of<ContractRefObject>(self).v.right;
  if (!r) Py_RETURN_NONE;
  return text(*r);
}
// The strike in dollars as a float; `strike` beside it gives the unscaled integer. Either is None
// when the contract has none.
PyObject* cr_strike_dollars(PyObject* self, void*) {
  const auto& d = self_of<ContractRefObject>(self).v.strike_dollars;
  if (!d) Py_RETURN_NONE;
  return PyFloat_FromDouble(*d);
}

// Optional parts read `Some(...)` or `None`, for example `expiration=None` or
// `strike_dollars=Some(5400.0)`. The integer `strike` is left out. The text is built in a
// `std::string`, whose allocations can throw, hence `guarded`.
PyObject* cr_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const ContractRefValue& v = self_of<ContractRefObject>(self).v;
    std::string out = "ContractRef(symbol=";
    error::append_quoted(out, v.symbol);
    out += ", sec_type=";
    error::append_quoted(out, v.sec_type);
    out += ", expiration=";
    if (v.expiration) {
      out += "Some(";
      error::append_int(out, *v.expiration);
      out += ")";
    } else {
      out += "None";
    }
    out += ", right=";
    if (v.right) {
      out += "Some(";
      error::append_quoted(out, *v.right);
      out += ")";
    } else {
      out += "None";
    }
    out += ", strike_dollars=";
    if (v.strike_dollars) {
      out += "Some(";
      append_float_with_fraction(out, *v.strike_dollars);
      out += ")";
    } else {
      out += "None";
    }
    out += ")";
    return text(out);
  });
}

// The null setters make the attributes read-only: assigning to one raises `AttributeError`.
PyGetSetDef kContractRefGetSet[] = {
    {"symbol", &cr_symbol, nullptr, nullptr, nullptr},
    {"sec_type", &cr_sec_type, nullptr, nullptr, nullptr},
    {"expiration", &cr_expiration, nullptr, nullptr, nullptr},
    {"right", &cr_right, nullptr, nullptr, nullptr},
    {"strike_dollars", &cr_strike_dollars, nullptr, nullptr, nullptr},
    {"strike", &cr_strike, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const PyType_Slot kContractRefSlots[] = {{Py_tp_repr, reinterpret_cast<void*>(&cr_repr)}, {0, nullptr}};

constexpr const char* kContractRefDoc =
    "STREVO contract identifier. Surfaced on every decoded STREVO data\n"
    "event as `event.contract`.\n"
    "\n"
    "Read `symbol`, `sec_type` (a symbolic text such as \"STOCK\" or \"OPTION\"), `expiration`, "
    "`right` (\"C\", \"P\" or None), `strike_dollars` (the option strike in dollars) and `strike` "
    "(the wire integer, thousandths of a dollar) directly: the same notation user code writes "
    "when calling `Contract.option(symbol, expiration=..., strike=\"5400\", right=\"C\")`.\n"
    "\n"
    "Distinct from the fluent `Contract` builder: this is the read-only event payload, while the "
    "fluent builder is what users create with `Contract.stock(\"AAPL\")` or `Contract.option(...)`.";

// Returns a new reference, or nullptr with the exception set; `make_event` takes ownership of it.
PyObject* contract_ref(const strevo::protocol::Contract& c) {
  return new_instance<ContractRefObject>(ContractRefObject{ContractRefValue::from_core(c)});
}

// --- field conversions

PyObject* to_py(std::int32_t v) { return PyLong_FromLong(v); }
// The 64-bit overloads use the `LongLong` calls because `long` has only 32 bits on Windows, too
// few for a volume or a nanosecond time.
PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(std::uint8_t v) { return PyLong_FromLong(v); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
// Text from the server may hold broken UTF-8. With "replace" such bytes become U+FFFD, so reading
// the attribute does not fail on them.
PyObject* to_py(const std::string& v) {
  return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
}
// Payloads stay raw bytes, with no decoding. An empty vector gives `b""`, not None.
PyObject* to_py(const std::vector<std::uint8_t>& v) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
}
// Makes a new `Subscription` on each read, unlike `contract`, whose object is made once with the
// event.
PyObject* to_py(const std::optional<strevo::protocol::Subscription>& v) {
  if (!v) Py_RETURN_NONE;
  return fluent::new_subscription(*v);
}

// The repr macro pastes the format name from the event table onto `fmt_`, so a new format there
// needs a function here. With these, a `Disconnected` of reason 6 reads `Disconnected(reason=6)`.
void fmt_Int(std::string& out, std::integral auto v) { error::append_int(out, v); }
void fmt_Float(std::string& out, double v) { error::append_plain_float(out, v); }
void fmt_Quoted(std::string& out, const std::string& v) { error::append_quoted(out, v); }

// The range is checked before the cast to 16 bits, which would otherwise wrap: 65541 would become
// 5 and be given that code's name, and -1 would become 65535.
std::string_view reason_name(std::int32_t reason) {
  if (reason < 0 || reason > 18) return "Unspecified";
  return vexa::types::enums::RemoveReason::from_code(static_cast<std::uint16_t>(reason)).name();
}

// --- the event classes

#define QUOTARCH_EVENT_OBJECT(Name, kind)  \
  struct Name##Object {                    \
    buffered::Name ev;                     \
    PyRef contract;                        \
    static const ClassRow& catalogue_row(); \
  };
// One struct per event class: the buffered copy, and the Python `ContractRef` made from its
// contract. `contract` stays empty for classes without that field.
QUOTARCH_STREVO_EVENT_CLASSES(QUOTARCH_EVENT_OBJECT)
#undef QUOTARCH_EVENT_OBJECT

template <class T>
PyObject* field_value(const PyRef& contract, const T& value) {
  if constexpr (std::is_same_v<T, strevo::protocol::Contract>) {
    // Hands out the one object made with the event, so `event.contract is event.contract` holds.
    // It cannot be null here, as `make_event` gives up when the contract object cannot be made.
    // The getter's caller owns the added reference.
    return Py_NewRef(contract.get());
  } else {
    return to_py(value);
  }
}

// Makes one getter per table field, such as `get_Quote_bid`. The table's type is not used: the
// overload follows from the C++ type of the buffered member.
#define QUOTARCH_EVENT_GETTER(Class, field, Type)                            \
  PyObject* get_##Class##_##field(PyObject* self, void*) {                   \
    const auto& o = self_of<Class##Object>(self);                            \
    return field_value(o.contract, o.ev.field);                              \
  }
// Goes from the class list to each class's own field list, pasting the class name to find it. The
// getset and repr macros walk the table the same way.
#define QUOTARCH_EVENT_GETTERS(Name, kind) QUOTARCH_STREVO_FIELDS_##Name(QUOTARCH_EVENT_GETTER)
QUOTARCH_STREVO_EVENT_CLASSES(QUOTARCH_EVENT_GETTERS)
#undef QUOTARCH_EVENT_GETTERS
#undef QUOTARCH_EVENT_GETTER

#define QUOTARCH_EVENT_KIND(Name, kind) \
  PyObject* kind_of_##Name(PyObject*, void*) { return text(kind); }
QUOTARCH_STREVO_EVENT_CLASSES(QUOTARCH_EVENT_KIND)
#undef QUOTARCH_EVENT_KIND

PyObject* reason_name_Disconnected(PyObject* self, void*) {
  return text(reason_name(self_of<DisconnectedObject>(self).ev.reason));
}
PyObject* reason_name_Reconnecting(PyObject* self, void*) {
  return text(reason_name(self_of<ReconnectingObject>(self).ev.reason));
}
constexpr const char* kReasonNameDoc =
    "The resolved `RemoveReason` variant name (e.g. \"TooManyRequests\", \"InvalidCredentials\").\n"
    "\"Unspecified\" for codes without a variant.\n"
    "Derived from the wire-level `reason` integer.";
// Extra getset rows for attributes that are not fields of the event. The getset macro pastes each
// class name onto this prefix, so a class with nothing to add still needs its empty define, or the
// expansion does not compile. A row ends with its own comma, since the closing row follows
// directly.
#define QUOTARCH_EVENT_EXTRA_Disconnected \
  {"reason_name", &reason_name_Disconnected, nullptr, kReasonNameDoc, nullptr},
#define QUOTARCH_EVENT_EXTRA_Reconnecting \
  {"reason_name", &reason_name_Reconnecting, nullptr, kReasonNameDoc, nullptr},
#define QUOTARCH_EVENT_EXTRA_Connected
#define QUOTARCH_EVENT_EXTRA_ContractAssigned
#define QUOTARCH_EVENT_EXTRA_Error
#define QUOTARCH_EVENT_EXTRA_LoginSuccess
#define QUOTARCH_EVENT_EXTRA_MarketClose
#define QUOTARCH_EVENT_EXTRA_MarketOpen
#define QUOTARCH_EVENT_EXTRA_Ohlcvc
#define QUOTARCH_EVENT_EXTRA_OpenInterest
#define QUOTARCH_EVENT_EXTRA_Ping
#define QUOTARCH_EVENT_EXTRA_Quote
#define QUOTARCH_EVENT_EXTRA_Reconnected
#define QUOTARCH_EVENT_EXTRA_ReconnectedServer
#define QUOTARCH_EVENT_EXTRA_ReqResponse
#define QUOTARCH_EVENT_EXTRA_Restart
#define QUOTARCH_EVENT_EXTRA_ServerError
#define QUOTARCH_EVENT_EXTRA_Trade
#define QUOTARCH_EVENT_EXTRA_UnknownControl
#define QUOTARCH_EVENT_EXTRA_UnknownFrame

// `#field` makes the table's field name the Python attribute name, so renaming a field there
// renames it for users too.
#define QUOTARCH_EVENT_GETSET_ROW(Class, field, Type) {#field, &get_##Class##_##field, nullptr, nullptr, nullptr},
// The rows come in the order fields, `kind`, extras, then the all-null row where CPython stops
// reading. `Ping`, for example, gets `payload`, `kind` and the end row.
#define QUOTARCH_EVENT_GETSET(Name, kind)                                  \
  PyGetSetDef k##Name##GetSet[] = {                                        \
      QUOTARCH_STREVO_FIELDS_##Name(QUOTARCH_EVENT_GETSET_ROW)             \
      {"kind", &kind_of_##Name, nullptr, nullptr, nullptr},                \
      QUOTARCH_EVENT_EXTRA_##Name {nullptr, nullptr, nullptr, nullptr, nullptr}, \
  };
// The arrays are neither const nor local, because a Python type keeps pointing into its getset
// table for as long as it lives.
QUOTARCH_STREVO_EVENT_CLASSES(QUOTARCH_EVENT_GETSET)
#undef QUOTARCH_EVENT_GETSET
#undef QUOTARCH_EVENT_GETSET_ROW

#define QUOTARCH_EVENT_REPR_FIELD(field, Fmt) \
  out += first ? "" : ", ";                   \
  first = false;                              \
  out += #field "=";                          \
  fmt_##Fmt(out, e.field);
#define QUOTARCH_EVENT_REPR(Name, kind)                         \
  PyObject* repr_##Name(PyObject* self) {                       \
    return guarded([&]() -> PyObject* {                         \
      [[maybe_unused]] const auto& e = self_of<Name##Object>(self).ev; \
      [[maybe_unused]] bool first = true;                       \
      std::string out = #Name "(";                              \
      QUOTARCH_STREVO_REPR_##Name(QUOTARCH_EVENT_REPR_FIELD)    \
      out += ")";                                               \
      return text(out);                                         \
    });                                                         \
  }                                                             \
  const PyType_Slot k##Name##Slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&repr_##Name)}, {0, nullptr}};
QUOTARCH_STREVO_EVENT_CLASSES(QUOTARCH_EVENT_REPR)
#undef QUOTARCH_EVENT_REPR
#undef QUOTARCH_EVENT_REPR_FIELD

constexpr const char* kDoc_Connected =
    "STREVO server connection ack (wire code 4, `StreamMsgType::Connected`). Mirrors "
    "`StrevoControl::Connected`. Carries no payload.";
// Each `kDoc_` constant is found by pasting the class name in the row macro below, so a class
// added to the table fails to compile until it has one.
constexpr const char* kDoc_ContractAssigned =
    "STREVO server assigned a contract id. Mirrors `StrevoControl::ContractAssigned`. The `contract` "
    "payload carries the full resolved `Contract` (root, sec_type, expiration / strike / right for "
    "options).";
constexpr const char* kDoc_Disconnected =
    "STREVO server disconnected the client (wire code 12). Mirrors `StrevoControl::Disconnected`. "
    "`reason` is the `RemoveReason` discriminant cast to `i32`; compare it with the integer values "
    "of `RemoveReason` for a symbolic reading, or read `reason_name`.";
constexpr const char* kDoc_Error = "STREVO protocol-level parse error. Mirrors `StrevoControl::Error`.";
constexpr const char* kDoc_LoginSuccess =
    "STREVO login succeeded. Mirrors `StrevoControl::LoginSuccess`. `permissions` is the server's "
    "opaque `Bundle` string — diagnostic metadata only; for feature gating use the Galdor REST "
    "subscription tiers (see `QuotarchClient.subscription_info()`).";
constexpr const char* kDoc_MarketClose =
    "STREVO market-close signal (wire code 32). Mirrors `StrevoControl::MarketClose`. Carries no payload.";
constexpr const char* kDoc_MarketOpen =
    "STREVO market-open signal (wire code 30). Mirrors `StrevoControl::MarketOpen`. Carries no payload.";
constexpr const char* kDoc_Ohlcvc = "STREVO OHLCVC bar. Mirrors `StrevoData::Ohlcvc`.";
constexpr const char* kDoc_OpenInterest = "STREVO OpenInterest tick. Mirrors `StrevoData::OpenInterest`.";
constexpr const char* kDoc_Ping =
    "STREVO server heartbeat (wire code 10, `StreamMsgType::Ping`). Mirrors `StrevoControl::Ping`. "
    "The server emits PING frames (observed 1-byte payload `[0]`) the client heartbeat logic does "
    "not have to answer; payload preserved for diagnostics.";
constexpr const char* kDoc_Quote = "STREVO Quote tick. Mirrors `StrevoData::Quote`.";
constexpr const char* kDoc_Reconnected =
    "STREVO auto-reconnect succeeded — connection is live again. Mirrors "
    "`StrevoControl::Reconnected`. Carries no payload.";
constexpr const char* kDoc_ReconnectedServer =
    "STREVO server-side reconnect ack (wire code 13). Mirrors `StrevoControl::ReconnectedServer`. "
    "Distinct from `Reconnected`, which the client emits from its auto-reconnect state machine once "
    "the new TLS session is authenticated.";
constexpr const char* kDoc_Reconnecting =
    "STREVO auto-reconnect is about to attempt reconnection. Mirrors `StrevoControl::Reconnecting`. "
    "Emitted before sleeping for `delay_ms` milliseconds. `attempt` is 1-based and saturates at "
    "2147483647 if the reconnect loop exceeds 2^31 attempts.";
// The `removed` described here is the table's one field of type `Removed`, so its None comes from
// the empty optional in `to_py`.
constexpr const char* kDoc_ReqResponse =
    "STREVO subscription response (wire code 40). Mirrors `StrevoControl::ReqResponse`. `result` is "
    "the `StreamResponseType` discriminant cast to `i32` (0=Subscribed, 1=Error, "
    "2=MaxStreamsReached, 3=InvalidPerms). `removed` is the stored `Subscription` a refusal took out "
    "of the client's subscriptions (it is no longer in `active_subscriptions()` and is not sent again "
    "on a reconnect), or None: for an acceptance, and for a refusal of an entry unsubscribed since.";
constexpr const char* kDoc_Restart =
    "STREVO server stream restart (wire code 31, `StreamMsgType::Restart`). Mirrors "
    "`StrevoControl::Restart`. The server restarts the stream without dropping the TCP connection; "
    "delta decode state should be cleared on receipt.";
constexpr const char* kDoc_ServerError =
    "STREVO server-error message (wire code 11). Mirrors `StrevoControl::ServerError`.";
constexpr const char* kDoc_Trade = "STREVO Trade tick. Mirrors `StrevoData::Trade`.";
constexpr const char* kDoc_UnknownControl =
    "STREVO control variant the SDK does not yet recognise. Produced when the core library gains a "
    "control variant this module has no class for; dispatch logic should handle it to stay "
    "forward-compatible. Carries no payload.";
constexpr const char* kDoc_UnknownFrame =
    "STREVO server sent a frame with an unrecognised wire code. Mirrors "
    "`StrevoControl::UnknownFrame`. Raw bytes preserved for diagnostics / upstream bug reports.";

// Makes the event object of one buffered variant; the data events first get their ContractRef.
template <class Obj, class B>
PyObject* make_event(const B& b) {
  PyRef contract;
  // Chosen by whether the buffered struct has a `contract` member, not by a list of classes, so
  // `ContractAssigned` gets its object here as the data events do.
  if constexpr (requires { b.contract; }) {
    // Made before the event object, so a failure leaves nothing half built: the exception is
    // already set and nullptr goes up. `steal` takes over the new reference without adding
    // another.
    contract = PyRef::steal(contract_ref(b.contract));
    if (!contract) return nullptr;
  }
  // The buffered event is copied in, so the Python object does not depend on the caller's variant.
  return new_instance<Obj>(Obj{b, std::move(contract)});
}

}  // namespace

// Each row is a function-local static, built on the first call and kept for the life of the
// process, so the returned reference stays valid. It joins the pieces the earlier macros named
// after the class: docstring, getset table and slots.
#define QUOTARCH_EVENT_ROW(Name, kind)                 \
  const ClassRow& Name##Object::catalogue_row() {      \
    static const ClassRow row{                         \
        .name = #Name,                                 \
        .module = "quotarch",                          \
        .doc = kDoc_##Name,                            \
        .ctor = nullptr,                               \
        .methods = nullptr,                            \
        .getset = k##Name##GetSet,                     \
        .slots = k##Name##Slots,                       \
    };                                                 \
    return row;                                        \
  }
QUOTARCH_STREVO_EVENT_CLASSES(QUOTARCH_EVENT_ROW)
#undef QUOTARCH_EVENT_ROW

const ClassRow& ContractRefObject::catalogue_row() {
  static const ClassRow row{
      .name = "ContractRef",
      .module = "quotarch",
      .doc = kContractRefDoc,
      .ctor = nullptr,
      .methods = nullptr,
      .getset = kContractRefGetSet,
      .slots = kContractRefSlots,
  };
  return row;
}

// Keeps whole numbers recognisable as floats: where the plain form of 5400 has no point, it
// becomes `5400.0`, while 0.5 is left as it is.
void append_float_with_fraction(std::string& out, double value) {
  // The search starts at the new text, because `out` may already hold a point, as after a symbol
  // like BRK.B.
  const std::size_t start = out.size();
  error::append_plain_float(out, value);
  // Infinity and NaN have no fraction to show, so they get no `.0`.
  if (!std::isfinite(value)) return;
  if (out.find('.', start) == std::string::npos) out += ".0";
}

// Picks the Python class from the variant's active alternative. Needs the thread attached and
// returns a new reference. It does not wrap errors: the callback delivery uses it directly and
// reports the original exception, while `convert_event` turns it into a `RuntimeError`.
PyObject* buffered_event_to_typed(const BufferedEvent& event) {
  return std::visit(
      [](const auto& b) -> PyObject* {
        using B = std::decay_t<decltype(b)>;
// Expands to one `if constexpr` per class, and for a given `B` only the matching return is
// compiled.
#define QUOTARCH_EVENT_MAKE(Name, kind) \
  if constexpr (std::is_same_v<B, buffered::Name>) return make_event<Name##Object>(b);
        QUOTARCH_STREVO_EVENT_CLASSES(QUOTARCH_EVENT_MAKE)
#undef QUOTARCH_EVENT_MAKE
        return nullptr;
      },
      event);
}

// The pull side's conversion. Any failure is turned into one `RuntimeError` that names the
// original, such as `... Python class: MemoryError: ` followed by its text.
PyObject* convert_event(const strevo::events::StrevoEvent& event) {
  PyObject* obj = guarded([&] { return buffered_event_to_typed(strevo_event_to_buffered(event)); });
  if (obj) return obj;
  PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
  // Takes the pending exception out and clears it, since the calls below should not run with an
  // error set. The three references now belong to this function.
  PyErr_Fetch(&type, &exc, &tb);
  // A fetched value may be missing or not yet an exception instance; after this `exc` is one, so
  // its type and text can be read.
  PyErr_NormalizeException(&type, &exc, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  std::string detail;
  if (exc) {
    PyObject* type_name = PyType_GetQualName(Py_TYPE(exc));
    PyObject* shown = PyObject_Str(exc);
    const char* t = type_name ? PyUnicode_AsUTF8(type_name) : nullptr;
    const char* s = shown ? PyUnicode_AsUTF8(shown) : nullptr;
    // Reading the name or the text can itself fail. That second error is dropped and a placeholder
    // stands in, so the message is still produced.
    if (!t || !s) PyErr_Clear();
    // `t` and `s` point into the two string objects, so they are copied before the references are
    // released.
    detail = std::string(t ? t : "?") + ": " + (s ? s : "<exception str() failed>");
    Py_XDECREF(type_name);
    Py_XDECREF(shown);
    Py_DECREF(exc);
  }
  // The original survives only as text: it is not chained as the cause, and its traceback is gone.
  PyErr_SetString(PyExc_RuntimeError, ("failed to convert STREVO event to typed Python class: " + detail).c_str());
  return nullptr;
}

}  // namespace streaming

// Adds `ContractRef` by hand, as it is a payload and not in the event table. The rest follow from
// the table, so a new event class is registered without a change here.
void register_strevo_event_classes(Module& m) {
  add_class<streaming::ContractRefObject>(m);
// `streaming::` is spelled out because this function lives one namespace further out than the
// classes.
#define QUOTARCH_EVENT_ADD(Name, kind) add_class<streaming::Name##Object>(m);
  QUOTARCH_STREVO_EVENT_CLASSES(QUOTARCH_EVENT_ADD)
#undef QUOTARCH_EVENT_ADD
}

}  // namespace quotarch::python
