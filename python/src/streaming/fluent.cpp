// The fluent contract and subscription classes, `__fluent_api__` and `__fluent_classes__`.
#include "streaming/fluent.h"

#include <array>
#include <optional>
#include <string>

#include "binder/binder.h"
#include "binder/convert.h"
#include "error/error.h"
#include "module/add.h"
#include "module/catalogue.h"
#include "module/steps.h"
#include "strevo/protocol/contract.h"

namespace nb = nanobind;

namespace quotarch::python::fluent {
namespace {

using strevo::protocol::Contract;
using strevo::protocol::FullStreamKind;
using strevo::protocol::Subscription;
using strevo::protocol::SubscriptionKind;
using vexa::types::enums::SecType;

// The length is passed explicitly, so the view needs no terminating zero. Python decodes the bytes
// as UTF-8; the result is a new reference, or nullptr with the error set if decoding fails.
PyObject* text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The value behind a Python Contract. The getters read it and none of them writes it.
struct ContractObject {
  Contract c;
  static const ClassRow& catalogue_row();
};
// Holds one of two forms, per-contract or full-stream. The getters tell them apart by which of
// per_contract() and full_stream() is non-null.
struct SubscriptionObject {
  Subscription s;
  static const ClassRow& catalogue_row();
};
// Keeps just the numeric code; methods that need the library type rebuild it with sec_type_of,
// while equality and hashing work on the code itself.
struct SecTypeObject {
  std::int32_t code;
  static const ClassRow& catalogue_row();
};

// A code that from_code does not recognise becomes Unknown, so callers always get a usable SecType
// instead of an empty optional.
SecType sec_type_of(std::int32_t code) { return SecType::from_code(code).value_or(SecType::Unknown); }

// Changes ASCII a to z only, independent of the locale; other bytes pass through as they are. For
// example "Ab1" gives "AB1".
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

PyObject* new_sec_type(std::int32_t code) { return new_instance<SecTypeObject>(SecTypeObject{code}); }
PyObject* new_contract(Contract c) { return new_instance<ContractObject>(ContractObject{std::move(c)}); }

// Equality through the codes or fields; ordering is not implemented.
template <class T, class Eq>
PyObject* compare(PyObject* a, PyObject* b, int op, Eq eq) {
  T* x = instance_of<T>(a);
  T* y = instance_of<T>(b);
  // NotImplemented, unlike False, lets Python try the other operand. With a foreign type, == then
  // ends in an identity comparison, while an ordering such as < ends in a TypeError.
  if (!x || !y || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  const bool same = eq(*x, *y);
  return PyBool_FromLong(op == Py_EQ ? same : !same);
}

// --- Contract

constexpr std::array<std::string_view, 1> kSymbolParam{"symbol"};
constexpr MethodDescriptor kStock{"stock", "Contract", kSymbolParam, 1};
constexpr MethodDescriptor kIndex{"index", "Contract", kSymbolParam, 1};
constexpr std::array<std::string_view, 3> kOptionKw{"expiration", "strike", "right"};
// The order of names fixes the argument slots that c_option relies on: symbol 0, expiration 1,
// strike 2, right 3.
constexpr MethodDescriptor kOption{"option", "Contract", kSymbolParam, 1, kOptionKw};

// Common body of stock() and index(): bind the arguments, convert the symbol, validate it, then
// build the contract. The descriptor must belong to the calling method, since binding and
// conversion both work from it.
PyObject* plain(const MethodDescriptor& d, SecType type, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // The return type is spelled out because the branches return both nullptr and PyObject*, from
  // which a lambda cannot deduce a single type.
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind(d, args, static_cast<std::size_t>(nargs), kw, a)) return nullptr;
    auto symbol = arg<Str>(d, 0, a[0]);
    if (!symbol) return nullptr;
    if (auto ok = strevo::protocol::check_symbol(*symbol); !ok) {
      PyErr_SetString(PyExc_ValueError, ok.error().to_string().c_str());
      return nullptr;
    }
    // The three empty fields are what later makes expiration, strike and right read as None for a
    // stock or an index.
    return new_contract(Contract{std::string(*symbol), type, {}, {}, {}});
  });
}
PyObject* c_stock(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return plain(kStock, SecType::Stock, args, nargs, kw);
}
PyObject* c_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return plain(kIndex, SecType::Index, args, nargs, kw);
}
PyObject* c_option(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    if (!bind(kOption, args, static_cast<std::size_t>(nargs), kw, a)) return nullptr;
    // Starts at 1 because slot 0 is the symbol. An omitted keyword shows up as a null slot, so
    // this check has to come before the conversions below. If only strike is left out, the loop
    // stops at i = 2 and names that parameter.
    for (std::size_t i = 1; i < 4; ++i) {
      if (!a[i]) {
        // The name is copied into a std::string because %s needs zero-terminated text, which a
        // string_view does not promise. The temporary lives until the call has finished.
        PyErr_Format(PyExc_TypeError, "Contract.option() missing required keyword-only argument: '%s'",
                     std::string(kOption.param(i)).c_str());
        return nullptr;
      }
    }
    // The expiration is a date as the history methods take it.
    std::array<std::string_view, 4> v;
    // Declared outside the loop because v[1] is a view into this string, and it must stay alive
    // until Contract::option has read it.
    std::optional<std::string> expiration;
    for (std::size_t i = 0; i < 4; ++i) {
      // Slot 1 alone goes through the date conversion; symbol, strike and right must convert as
      // text. A call with "SPY", "20260620", "550" and "C" therefore fills v[0] to v[3] in that
      // order.
      if (i == 1) {
        expiration = arg<PyDateArg>(kOption, i, a[i]);
        if (!expiration) return nullptr;
        v[i] = *expiration;
        continue;
      }
      auto s = arg<Str>(kOption, i, a[i]);
      if (!s) return nullptr;
      v[i] = *s;
    }
    // Parsing and validation of the combined values happen in this call; its error text is passed
    // on as a ValueError.
    auto c = Contract::option(v[0], v[1], v[2], v[3]);
    if (!c) {
      PyErr_SetString(PyExc_ValueError, c.error().to_string().c_str());
      return nullptr;
    }
    return new_contract(std::move(*c));
  });
}

// The member pointer is a template argument, so each of quote, trade and open_interest gets a
// plain C function of its own that fits a method table entry. The second parameter is unused, as
// METH_NOARGS passes nothing in it.
template <Subscription (Contract::*Make)() const>
PyObject* c_subscription(PyObject* self, PyObject*) {
  return guarded([&] { return new_subscription((self_of<ContractObject>(self).c.*Make)()); });
}

PyObject* c_symbol(PyObject* self, void*) { return text(self_of<ContractObject>(self).c.symbol); }
// Builds an object on every access instead of returning the class constant, so Python code should
// compare with == and not with "is".
PyObject* c_sec_type(PyObject* self, void*) { return new_sec_type(self_of<ContractObject>(self).c.sec_type.code()); }
// Gives an int, or None when the contract has no expiration, although option() accepts text or a
// date.
PyObject* c_expiration(PyObject* self, void*) {
  const auto& v = self_of<ContractObject>(self).c.expiration;
  if (!v) Py_RETURN_NONE;
  return PyLong_FromLong(*v);
}
// Returns the stored integer without any scaling, so it is not the text that was passed to
// option().
PyObject* c_strike(PyObject* self, void*) {
  const auto& v = self_of<ContractObject>(self).c.strike;
  if (!v) Py_RETURN_NONE;
  return PyLong_FromLong(*v);
}
PyObject* c_right(PyObject* self, void*) {
  // Three states: empty gives None, true gives "C", false gives "P". The test below asks whether a
  // value is present, not whether it is a call.
  const auto& v = self_of<ContractObject>(self).c.is_call;
  if (!v) Py_RETURN_NONE;
  return text(*v ? "C" : "P");
}
PyObject* c_str(PyObject* self) {
  return guarded([&] { return text(strevo::protocol::to_string(self_of<ContractObject>(self).c)); });
}
PyObject* c_repr(PyObject* self) {
  return guarded([&] { return text("Contract(" + strevo::protocol::to_string(self_of<ContractObject>(self).c) + ")"); });
}
PyObject* c_richcompare(PyObject* a, PyObject* b, int op) {
  return compare<ContractObject>(a, b, op, [](const ContractObject& x, const ContractObject& y) { return x.c == y.c; });
}

// The factories are static, so their first parameter carries no instance and is left unnamed. In
// each docstring, CPython takes the part before the "--" line as the signature that inspect shows.
// The type keeps pointers into this table, which therefore needs static storage, and the all-null
// row ends it.
PyMethodDef kContractMethods[] = {
    {"stock", as_method(&c_stock), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "stock(symbol)\n--\n\nConstruct a stock contract."},
    {"index", as_method(&c_index), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "index(symbol)\n--\n\nConstruct an index contract."},
    {"option", as_method(&c_option), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "option(symbol, *, expiration, strike, right)\n--\n\nConstruct an option contract (the "
     "expiration as YYYYMMDD text or a date)."},
    {"quote", &c_subscription<&Contract::quote>, METH_NOARGS, "quote($self)\n--\n\nPer-contract Quote subscription."},
    {"trade", &c_subscription<&Contract::trade>, METH_NOARGS, "trade($self)\n--\n\nPer-contract Trade subscription."},
    {"open_interest", &c_subscription<&Contract::open_interest>, METH_NOARGS,
     "open_interest($self)\n--\n\nPer-contract OpenInterest subscription."},
    {nullptr, nullptr, 0, nullptr},
};
// The setter column is null throughout, so assigning to one of these attributes from Python raises
// AttributeError.
PyGetSetDef kContractGetSet[] = {
    {"symbol", &c_symbol, nullptr, nullptr, nullptr},
    {"sec_type", &c_sec_type, nullptr, nullptr, nullptr},
    {"expiration", &c_expiration, nullptr, nullptr, nullptr},
    {"strike", &c_strike, nullptr, nullptr, nullptr},
    {"right", &c_right, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// Contracts compare by value but are declared unhashable: hash(contract), or using one as a dict
// key or set member, raises TypeError.
const PyType_Slot kContractSlots[] = {
    {Py_tp_str, reinterpret_cast<void*>(&c_str)},
    {Py_tp_repr, reinterpret_cast<void*>(&c_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&c_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    {0, nullptr},
};
constexpr const char* kContractDoc =
    "Fluent contract identifier exposed to Python.\n"
    "\n"
    "```python\n"
    "aapl = Contract.stock(\"AAPL\")\n"
    "spy_call = Contract.option(\"SPY\", expiration=\"20260620\", strike=\"550\", right=\"C\")\n"
    "```";

// --- Subscription

PyObject* s_kind(PyObject* self, void*) {
  // Tries the per-contract form first; the code after the switch assumes a full stream and
  // dereferences it. A new SubscriptionKind therefore needs its own case here.
  const Subscription& s = self_of<SubscriptionObject>(self).s;
  if (const auto* p = s.per_contract()) {
    switch (p->kind) {
      case SubscriptionKind::Quote:
        return text("quote");
      case SubscriptionKind::Trade:
        return text("trade");
      case SubscriptionKind::OpenInterest:
        return text("open_interest");
    }
  }
  return text(s.full_stream()->kind == FullStreamKind::Trades ? "full_trades" : "full_open_interest");
}
PyObject* s_is_full(PyObject* self, void*) { return PyBool_FromLong(self_of<SubscriptionObject>(self).s.full_stream() != nullptr); }
// The contract is copied into a new Python object, which stays valid after the subscription is
// gone.
PyObject* s_contract(PyObject* self, void*) {
  const auto* p = self_of<SubscriptionObject>(self).s.per_contract();
  if (!p) Py_RETURN_NONE;
  return guarded([&] { return new_contract(p->contract); });
}
PyObject* s_sec_type(PyObject* self, void*) {
  const auto* f = self_of<SubscriptionObject>(self).s.full_stream();
  if (!f) Py_RETURN_NONE;
  return new_sec_type(f->sec_type.code());
}
// Uses the library's debug name for a per-contract kind, so the text can differ from what the kind
// attribute returns. Full streams are marked by the word "full" before the kind.
PyObject* s_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const Subscription& s = self_of<SubscriptionObject>(self).s;
    if (const auto* p = s.per_contract()) {
      return text("Subscription(" + std::string(strevo::protocol::debug_name(p->kind)) + ", " +
                  strevo::protocol::to_string(p->contract) + ")");
    }
    const auto* f = s.full_stream();
    return text(std::string("Subscription(full ") + (f->kind == FullStreamKind::Trades ? "Trades" : "OpenInterest") +
                ", " + std::string(f->sec_type.name()) + ")");
  });
}

PyGetSetDef kSubscriptionGetSet[] = {
    {"kind", &s_kind, nullptr,
     "The wire-level kind of the subscription: \"quote\", \"trade\" or \"open_interest\" for one\n"
     "contract, \"full_trades\" or \"full_open_interest\" for a whole security type.\n"
     "Matches the frame the client sends.",
     nullptr},
    {"is_full", &s_is_full, nullptr, "`True` for full-stream (security-type-scoped) subscriptions.", nullptr},
    {"contract", &s_contract, nullptr,
     "The bound contract for per-contract subscriptions, `None` for\nfull-stream subscriptions.", nullptr},
    {"sec_type", &s_sec_type, nullptr,
     "The security type for full-stream subscriptions, `None` for\nper-contract subscriptions.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// There is no comparison or hash slot, so Python's identity defaults apply: two separate quote()
// results for the same contract are not equal.
const PyType_Slot kSubscriptionSlots[] = {{Py_tp_repr, reinterpret_cast<void*>(&s_repr)}, {0, nullptr}};
constexpr const char* kSubscriptionDoc =
    "Typed market-data subscription returned by `Contract.quote()` /\n"
    "`Contract.trade()` / `Contract.open_interest()` and by\n"
    "`SecType.OPTION.full_trades()` / `SecType.OPTION.full_open_interest()`.\n"
    "\n"
    "Pass to `client.subscribe(sub)` or `client.subscribe_many([sub, ...])`.";

// --- SecType

template <FullStreamKind K>
PyObject* t_full(PyObject* self, PyObject*) {
  return guarded([&] { return new_subscription(Subscription::full(sec_type_of(self_of<SecTypeObject>(self).code), K)); });
}
PyObject* t_str(PyObject* self) { return text(upper(sec_type_of(self_of<SecTypeObject>(self).code).name())); }
PyObject* t_repr(PyObject* self) {
  return text("SecType." + upper(sec_type_of(self_of<SecTypeObject>(self).code).name()));
}
// CPython reserves -1 as the error result of a hash function, so code -1 is mapped to -2; code 1
// simply hashes to 1. Equal codes give equal hashes, in step with t_richcompare, which lets a
// SecType serve as a dict key.
Py_hash_t t_hash(PyObject* self) {
  const std::int32_t code = self_of<SecTypeObject>(self).code;
  return code == -1 ? -2 : code;
}
PyObject* t_richcompare(PyObject* a, PyObject* b, int op) {
  return compare<SecTypeObject>(a, b, op, [](const SecTypeObject& x, const SecTypeObject& y) { return x.code == y.code; });
}
// The constants are instances of the very class they are attached to, so they can only be made
// once the type exists; the catalogue row hands this function over as class_attrs. The numbers
// must agree with SecType::from_code, because an object carries nothing else: SecType.OPTION holds
// 1, and full_trades() turns that 1 back into a library type. Stops at the first failure.
bool t_members(PyObject* type) {
  constexpr std::pair<const char*, std::int32_t> kMembers[] = {{"STOCK", 0}, {"OPTION", 1}, {"INDEX", 2}, {"RATE", 3}};
  for (const auto& [name, code] : kMembers) {
    if (!set_class_attr(type, name, new_sec_type(code))) return false;
  }
  return true;
}

PyMethodDef kSecTypeMethods[] = {
    {"full_trades", &t_full<FullStreamKind::Trades>, METH_NOARGS,
     "full_trades($self)\n--\n\nFull-stream Trade subscription for this security type. Pair with\n"
     "`client.subscribe(sec_type.full_trades())`."},
    {"full_open_interest", &t_full<FullStreamKind::OpenInterest>, METH_NOARGS,
     "full_open_interest($self)\n--\n\nFull-stream OpenInterest subscription for this security type."},
    {nullptr, nullptr, 0, nullptr},
};
// The hash slot must accompany the comparison slot, since a type that defines comparison alone
// does not inherit the default hash.
const PyType_Slot kSecTypeSlots[] = {
    {Py_tp_str, reinterpret_cast<void*>(&t_str)},
    {Py_tp_repr, reinterpret_cast<void*>(&t_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(&t_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&t_richcompare)},
    {0, nullptr},
};
constexpr const char* kSecTypeDoc =
    "The security type of a contract, as a Python class with class-level constants "
    "(`SecType.STOCK`, `SecType.OPTION`, `SecType.INDEX`, `SecType.RATE`), so that "
    "`SecType.OPTION.full_trades()` needs nothing else imported.";

constexpr const char* kNotASubscription =
    "expected a Subscription value (use Contract.quote() / .trade() / .open_interest() or "
    "SecType.OPTION.full_trades())";

}  // namespace

// The row is a function-local static, built on the first call and then returned by reference, so
// its address stays the same. It points to the static tables above.
const ClassRow& ContractObject::catalogue_row() {
  static const ClassRow row{.name = "Contract",
                            .module = "quotarch",
                            .doc = kContractDoc,
                            .ctor = nullptr,
                            .methods = kContractMethods,
                            .getset = kContractGetSet,
                            .slots = kContractSlots};
  return row;
}
const ClassRow& SubscriptionObject::catalogue_row() {
  static const ClassRow row{.name = "Subscription",
                            .module = "quotarch",
                            .doc = kSubscriptionDoc,
                            .ctor = nullptr,
                            .getset = kSubscriptionGetSet,
                            .slots = kSubscriptionSlots};
  return row;
}
const ClassRow& SecTypeObject::catalogue_row() {
  static const ClassRow row{.name = "SecType",
                            .module = "quotarch",
                            .doc = kSecTypeDoc,
                            .ctor = nullptr,
                            .methods = kSecTypeMethods,
                            .slots = kSecTypeSlots,
                            .class_attrs = &t_members};
  return row;
}

// Returns a copy, so the result does not depend on the Python object staying alive. An error that
// is already pending is kept, and the general TypeError is set only when there is none.
std::optional<Subscription> coerce_subscription(PyObject* obj) {
  if (auto* s = instance_of<SubscriptionObject>(obj)) return s->s;
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, kNotASubscription);
  return std::nullopt;
}

// Accepts any iterable and is all or nothing: one wrong item discards the items already converted.
// An empty iterable gives an empty vector, which is distinct from nullopt, the failure result with
// the Python error set.
std::optional<std::vector<Subscription>> coerce_subscription_list(PyObject* obj) {
  PyObject* it = PyObject_GetIter(obj);
  if (!it) return std::nullopt;
  std::vector<Subscription> out;
  while (PyObject* item = PyIter_Next(it)) {
    auto s = coerce_subscription(item);
    // The item can be released before the check because s holds its own copy.
    Py_DECREF(item);
    if (!s) {
      Py_DECREF(it);
      return std::nullopt;
    }
    out.push_back(std::move(*s));
  }
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and when the iterator raises; only the pending error
  // tells the two apart. Without this check a partial list would pass as complete.
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

PyObject* new_subscription(Subscription sub) {
  return new_instance<SubscriptionObject>(SubscriptionObject{std::move(sub)});
}

namespace {
// Builds a Python list from core entries. make may return nullopt to leave an entry out, so the
// result can be shorter than the input; that is why the list starts empty and grows by appending.
template <class Entries, class Make>
PyObject* list_of(const Entries& entries, Make make) {
  PyObject* out = PyList_New(0);
  if (!out) return nullptr;
  for (const auto& e : entries) {
    std::optional<Subscription> sub = make(e);
    if (!sub) continue;
    PyObject* obj = new_subscription(std::move(*sub));
    // PyList_Append takes its own reference, so ours is dropped on success and failure alike. The
    // failure path uses Py_XDECREF because obj may be null there, and it releases the partly
    // filled list too.
    if (!obj || PyList_Append(out, obj) != 0) {
      Py_XDECREF(obj);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(obj);
  }
  return out;
}
}  // namespace

PyObject* contract_subscription_list(const std::vector<strevo::io_loop::ContractEntry>& entries) {
  return list_of(entries, [](const strevo::io_loop::ContractEntry& e) -> std::optional<Subscription> {
    // The pair's members are passed in swapped order, to match the field order of PerContract. No
    // entry is skipped here.
    return Subscription::PerContract{e.second, e.first};
  });
}

PyObject* full_subscription_list(const std::vector<strevo::io_loop::FullEntry>& entries) {
  return list_of(entries, [](const strevo::io_loop::FullEntry& e) -> std::optional<Subscription> {
    // Full streams have no quote kind, so such an entry is dropped. This test must come first,
    // because the conditional below turns everything other than Trade into OpenInterest. Entries
    // of kind Quote, Trade and OpenInterest thus give a list of two.
    if (e.first == SubscriptionKind::Quote) return std::nullopt;
    return Subscription::full(e.second, e.first == SubscriptionKind::Trade ? FullStreamKind::Trades
                                                                             : FullStreamKind::OpenInterest);
  });
}

// The class names are written out again in __fluent_classes__, so a class added or renamed here
// has to be changed there as well. The values of __fluent_api__ are usage hints in text form, not
// callable objects.
void register_(Module& m) {
  add_class<ContractObject>(m);
  add_class<SubscriptionObject>(m);
  add_class<SecTypeObject>(m);
  nb::dict api;
  api["contract"] = "Contract.stock(...) | Contract.option(...)";
  api["subscription"] = "contract.quote() / .trade() / .open_interest()";
  api["full_stream"] = "SecType.OPTION.full_trades() / .full_open_interest()";
  api["subscribe"] = "client.subscribe(sub) | client.subscribe_many([sub, ...])";
  add(m, "__fluent_api__", api);
  nb::list classes;
  classes.append("Contract");
  classes.append("Subscription");
  classes.append("SecType");
  add(m, "__fluent_classes__", classes);
}

}  // namespace quotarch::python::fluent
