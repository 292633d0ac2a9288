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
#include "builders/factories.h"
#include "client/args.h"
#include "client/forms.h"
#include "client/client_object.h"
#include "client/yyyymmdd.h"
#include "flatfiles/classes.h"
#include "streaming/client_streaming.h"
#include "ticks/string_list.h"
#include "ticks/tick_classes.h"

namespace quotarch::python {
namespace {

using client::Kind;
using client::Value;

struct MethodRow {
  MethodDescriptor d;
  std::span<const Kind> kinds;        // one per parameter
  std::span<const signed char> flags;  // blocking default of an omitted flag: 0, 1, or -1 none
  bool async_form;
  PyObject* (*body)(QuotarchClientObject&, Value*, bool async_form);
};

constexpr std::size_t kMaxParams = 16;

// bind -> receiver -> convert, the first failure ending the call.
PyObject* call(const MethodRow& row, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    PyObject* slots[kMaxParams];
    PyObject* receiver = nargs > 0 ? args[0] : nullptr;
    if (!bind(row.d, nargs > 0 ? args + 1 : args, nargs > 0 ? nargs - 1 : 0, kwnames, slots)) {
      return nullptr;
    }
    QuotarchClientObject* self = client_receiver(receiver);
    if (!self) return nullptr;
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
    QuotarchClientObject* self = client_receiver(nargs > 0 ? args[0] : nullptr);
    if (!self) return nullptr;
    const bool stopped = self->stop_streaming();
    if (const auto& historical = self->inner->historical()) historical->stop_reconnects();
    if (!stopped) return nullptr;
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
     "connected; a reconnect of it under way ends (the next call that finds its connection "
     "lost starts another)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool install_client_methods(PyObject* type) {
  return install_instance_methods(type, kMethods) &&
         install_instance_methods(type, builders::kBuilderFactories) &&
         streaming::install_streaming_methods(type) && flatfiles::install_client_members(type);
}

}  // namespace quotarch::python
