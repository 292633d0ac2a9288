/*
 * Converts Python arguments into the `Value` variant that request recipes read, and turns core
 * results into Python objects. `coerce` picks a converter by kind, with a separate path for symbol
 * lists. `strings_body` either returns an awaitable at once or blocks for the result, and both
 * ways end in the same list conversion. The typed-list bodies declared in the header are
 * instantiated at the end.
 */
#include "client/forms.h"

#include <type_traits>

#include "binder/convert.h"
#include "hadrim/client.h"

namespace quotarch::python::client {
namespace {

// One symbol for a str (never split), else a sequence of str.
bool coerce_symbols(PyObject* obj, Value& out) {
  std::vector<std::string> symbols;
  if (PyUnicode_Check(obj)) {
    auto s = str_view(obj);
    if (!s) return false;
    symbols.emplace_back(*s);
  } else {
    // `PySequence_Fast` alone would accept any iterable, so the check comes first and refuses sets
    // and generators.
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
  // Stored only once every item has converted, so a failure leaves `out` untouched. "ABC" gives
  // one symbol, ["A", "B"] gives two, and an empty list succeeds with none.
  out = std::move(symbols);
  return true;
}

template <class C>
bool put(PyObject* obj, Value& out) {
  auto v = C::convert(obj);
  if (!v) return false;
  // A view borrows from the Python object, and `Value` has to own its text, so it is copied.
  if constexpr (std::is_same_v<typename C::value_type, std::string_view>) {
    out = std::string(*v);
  } else {
    out = std::move(*v);
  }
  return true;
}

}  // namespace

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

bridge::Home home_of(const std::shared_ptr<const hadrim::HadrimClient>& client) {
  if (!client) return std::nullopt;
  return client->request_executor();
}

PyObject* strings_body(asio::awaitable<Result<std::vector<std::string>>> request,
                       const char* column, bool async_form, const bridge::Home& home) {
  if (async_form) {
    return bridge::spawn_awaitable<std::vector<std::string>>(
               std::move(request),
               [column](std::vector<std::string>&& v) {
                 // Runs when the request has finished, after this function has returned, so
                 // `column` must point to text that is still alive then.
                 return strings_to_string_list(std::move(v), column);
               },
               nullptr, false, home)
        .release()
        .ptr();
  }
  auto r = bridge::run_blocking(std::move(request), nullptr, home);
  if (!r) return raise_failure(r);
  return strings_to_string_list(std::move(*r), column);
}

#define QUOTARCH_TICKS_BODY(Record, FIELDS)                                     \
  template PyObject* ticks_body<vexa::types::tick::Record>(                   \
      asio::awaitable<Result<hadrim::Records<vexa::types::tick::Record>>>, bool, \
      const bridge::Home&);
// Supplies the one definition that the header's `extern template` lines refer to. Both expand the
// same record list, so they stay in step.
VEXA_ALIGNED_TICK_RECORDS(QUOTARCH_TICKS_BODY)
#undef QUOTARCH_TICKS_BODY

}  // namespace quotarch::python::client
