// The endpoint methods of `QuotarchClient`, one generated row per method: the binding, the
// receiver check and the conversion of every argument by its kind are shared; each row names
// its body, which runs the endpoint's recipe through the blocking or the async bridge.
#include <Python.h>

#include <string>
#include <vector>

#include "binder/binder.h"
#include "binder/convert.h"
#include "bridge/async.h"
#include "bridge/blocking.h"
#include "client/args.h"
#include "client/client_object.h"
#include "client/yyyymmdd.h"
#include "flatfiles/classes.h"
#include "streaming/client_streaming.h"
#include "ticks/string_list.h"
#include "ticks/tick_classes.h"

namespace quotarch::python {
namespace {

using client::Value;

enum class Kind : unsigned char { Text, Date, Time, I32, F64, Bool, U64, Symbols, Str };

struct MethodRow {
  MethodDescriptor d;
  std::span<const Kind> kinds;        // one per parameter
  std::span<const signed char> flags;  // blocking default of an omitted flag: 0, 1, or -1 none
  bool async_form;
  PyObject* (*body)(QuotarchClientObject&, Value*, bool async_form);
};

constexpr std::size_t kMaxParams = 16;

// One symbol for a str (never split), else a sequence of str.
bool coerce_symbols(PyObject* obj, Value& out) {
  std::vector<std::string> symbols;
  if (PyUnicode_Check(obj)) {
    auto s = str_view(obj);
    if (!s) return false;
    symbols.emplace_back(*s);
  } else {
    PyObject* seq = PySequence_Check(obj) ? PySequence_Fast(obj, "") : nullptr;
    if (!seq) {
      PyErr_Clear();
      not_an_instance(obj, "Sequence");
      return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    symbols.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto s = str_view(PySequence_Fast_GET_ITEM(seq, i));
      if (!s) {
        Py_DECREF(seq);
        return false;
      }
      symbols.emplace_back(*s);
    }
    Py_DECREF(seq);
  }
  out = std::move(symbols);
  return true;
}

template <class C>
bool put(PyObject* obj, Value& out) {
  auto v = C::convert(obj);
  if (!v) return false;
  if constexpr (std::is_same_v<typename C::value_type, std::string_view>) {
    out = std::string(*v);
  } else {
    out = std::move(*v);
  }
  return true;
}

bool coerce(Kind k, PyObject* obj, Value& out) {
  switch (k) {
    case Kind::Text: return put<PyStringArg>(obj, out);
    case Kind::Date: return put<PyDateArg>(obj, out);
    case Kind::Time: return put<PyTimeArg>(obj, out);
    case Kind::I32: return put<I32>(obj, out);
    case Kind::F64: return put<F64>(obj, out);
    case Kind::Bool: return put<Bool>(obj, out);
    case Kind::U64: return put<U64>(obj, out);
    case Kind::Symbols: return coerce_symbols(obj, out);
    case Kind::Str: return put<Str>(obj, out);
  }
  return false;
}

// bind -> receiver -> convert, the first failure ending the call.
PyObject* call(const MethodRow& row, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    PyObject* slots[kMaxParams];
    PyObject* receiver = nargs > 0 ? args[0] : nullptr;
    if (!bind(row.d, nargs > 0 ? args + 1 : args, nargs > 0 ? nargs - 1 : 0, kwnames, slots)) {
      return nullptr;
    }
    QuotarchClientObject* self = receiver ? instance_of<QuotarchClientObject>(receiver) : nullptr;
    if (!self) {
      if (PyErr_Occurred()) return nullptr;
      not_an_instance(receiver ? receiver : Py_None, "QuotarchClient");
      return nullptr;
    }
    Value values[kMaxParams];
    const std::size_t n = row.d.size();
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* obj = slots[i];
      if (!obj) {
        if (!row.async_form && row.flags[i] >= 0) values[i] = row.flags[i] == 1;
        continue;
      }
      if (i >= row.d.required && obj == Py_None) continue;
      if (!coerce(row.kinds[i], obj, values[i])) {
        name_type_error(row.d.param(i));
        return nullptr;
      }
    }
    return row.body(*self, values, row.async_form);
  });
}

template <const MethodRow& R>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return call(R, args, nargsf, kwnames);
}

const std::shared_ptr<const hadrim::HadrimClient> historical(QuotarchClientObject& s) {
  return s.inner->historical();
}

template <class T>
PyObject* raise_failure(bridge::Bridged<T>& r) {
  r.error().raise();
  return nullptr;
}

// A typed list of the records, taken over.
template <class Tick>
PyObject* ticks_body(asio::awaitable<Result<hadrim::Records<Tick>>> request, bool async_form) {
  if (async_form) {
    return bridge::spawn_awaitable<hadrim::Records<Tick>>(
               std::move(request),
               [](hadrim::Records<Tick>&& r) { return make_tick_list<Tick>(std::move(r)); })
        .release()
        .ptr();
  }
  auto r = bridge::run_blocking(std::move(request));
  if (!r) return raise_failure(r);
  return make_tick_list<Tick>(std::move(*r));
}

// A plain list of tick objects; the blocking form is bounded, the async one is not.
template <class Tick>
PyObject* plain_body(asio::awaitable<Result<hadrim::Records<Tick>>> request, bool async_form) {
  auto to_list = [](hadrim::Records<Tick>&& r) {
    return vec_to_pylist<Tick>(std::span<const Tick>(r.data(), r.size()));
  };
  if (async_form) {
    return bridge::spawn_awaitable<hadrim::Records<Tick>>(std::move(request), to_list)
        .release()
        .ptr();
  }
  auto r = bridge::run_blocking_snapshot(std::move(request));
  if (!r) return raise_failure(r);
  return to_list(std::move(*r));
}

PyObject* strings_body(asio::awaitable<Result<std::vector<std::string>>> request,
                       const char* column, bool async_form) {
  if (async_form) {
    return bridge::spawn_awaitable<std::vector<std::string>>(
               std::move(request),
               [column](std::vector<std::string>&& v) {
                 return strings_to_string_list(std::move(v), column);
               })
        .release()
        .ptr();
  }
  auto r = bridge::run_blocking(std::move(request));
  if (!r) return raise_failure(r);
  return strings_to_string_list(std::move(*r), column);
}

// The date check of the fallback-routed methods: ValueError "{name}: expected YYYYMMDD, got
// {value in debug form}" for a value that fails it; false with the exception set.
bool validate_yyyymmdd(std::string_view name, std::string_view value) {
  if (auto fault = client::yyyymmdd_fault(name, value)) {
    PyErr_SetString(PyExc_ValueError, fault->c_str());
    return false;
  }
  return true;
}

// start_date, then end_date when given.
bool dates_checked(const Value* a) {
  const auto* end = std::get_if<std::string>(&a[3]);
  return validate_yyyymmdd("start_date", std::get<std::string>(a[2])) &&
         (!end || validate_yyyymmdd("end_date", *end));
}

using namespace client;  // the recipes, by name, for the generated bodies

#include "client/methods_generated.inc"

constexpr MethodDescriptor kShutdown{"shutdown", "QuotarchClient", {}, 0};

PyObject* shutdown(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    PyObject* none[1] = {nullptr};
    if (!bind(kShutdown, nargs > 0 ? args + 1 : args, nargs > 0 ? nargs - 1 : 0, kwnames, none)) {
      return nullptr;
    }
    QuotarchClientObject* self = nargs > 0 ? instance_of<QuotarchClientObject>(args[0]) : nullptr;
    if (!self) {
      if (!PyErr_Occurred()) not_an_instance(nargs > 0 ? args[0] : Py_None, "QuotarchClient");
      return nullptr;
    }
    self->stop_streaming();
    Py_RETURN_NONE;
  });
}

PyMethodDef kMethods[] = {
    QUOTARCH_CLIENT_METHOD_DEFS
    QUOTARCH_CLIENT_FALLBACK_DEFS
    {"shutdown", as_method(&shutdown), METH_FASTCALL | METH_KEYWORDS,
     "shutdown($self)\n--\n\n"
     "Shut down the streaming connection and clear the registered callback. As with "
     "`stop_streaming()`, the hand-off is explicit: a later `reconnect()` fails until "
     "`start_streaming(callback)` registers a callable again. The historical side stays "
     "connected."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool install_client_methods(PyObject* type) {
  for (PyMethodDef* def = kMethods; def->ml_name; ++def) {
    PyObject* fn = PyCFunction_NewEx(def, nullptr, nullptr);
    PyObject* method = fn ? PyInstanceMethod_New(fn) : nullptr;
    Py_XDECREF(fn);
    if (!set_class_attr(type, def->ml_name, method)) return false;
  }
  return streaming::install_streaming_methods(type) && flatfiles::install_client_members(type);
}

}  // namespace quotarch::python
