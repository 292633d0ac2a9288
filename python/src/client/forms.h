#pragma once

// What the client methods and the request builders share: the kinds of their arguments, each
// with its conversion into the converted-argument value (client/args.h), and the ways a core
// request's records become the Python result of a blocking or an async call.

#include <Python.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bridge/async.h"
#include "bridge/blocking.h"
#include "client/args.h"
#include "hadrim/tick_buffer.h"
#include "ticks/string_list.h"
#include "ticks/tick_classes.h"
#include "vexa/types/tick.h"

namespace quotarch::hadrim {
class HadrimClient;
}

namespace quotarch::python::client {

enum class Kind : unsigned char { Text, Date, Time, I32, F64, Bool, U64, Symbols, Str };

// Converts `obj` by kind `k` into `out`; false with the conversion's exception set (not yet
// named after its parameter: see name_type_error).
bool coerce(Kind k, PyObject* obj, Value& out);

template <class T>
PyObject* raise_failure(bridge::Bridged<T>& r) {
  r.error().raise();
  return nullptr;
}

// Where a request of `client` starts (HadrimClient::request_executor); the shared runtime
// without a client.
bridge::Home home_of(const std::shared_ptr<const hadrim::HadrimClient>& client);

// A typed list of the records, taken over. The request starts on `home`.
template <class Tick>
PyObject* ticks_body(asio::awaitable<Result<hadrim::Records<Tick>>> request, bool async_form,
                     const bridge::Home& home = {}) {
  if (async_form) {
    return bridge::spawn_awaitable<hadrim::Records<Tick>>(
               std::move(request),
               [](hadrim::Records<Tick>&& r) { return make_tick_list<Tick>(std::move(r)); },
               nullptr, false, home)
        .release()
        .ptr();
  }
  auto r = bridge::run_blocking(std::move(request), nullptr, home);
  if (!r) return raise_failure(r);
  return make_tick_list<Tick>(std::move(*r));
}

// The typed-list body of every tick record is compiled once, in forms.cpp, rather than in each of
// the units of client methods and builder bodies that use it.
#define QUOTARCH_TICKS_BODY(Record, FIELDS)                                                   \
  extern template PyObject* ticks_body<vexa::types::tick::Record>(                          \
      asio::awaitable<Result<hadrim::Records<vexa::types::tick::Record>>>, bool,             \
      const bridge::Home&);
VEXA_ALIGNED_TICK_RECORDS(QUOTARCH_TICKS_BODY)
#undef QUOTARCH_TICKS_BODY

// A plain list of tick objects; the blocking form is bounded, the async one is not.
template <class Tick>
PyObject* plain_body(asio::awaitable<Result<hadrim::Records<Tick>>> request, bool async_form,
                     const bridge::Home& home = {}) {
  auto to_list = [](hadrim::Records<Tick>&& r) {
    return vec_to_pylist<Tick>(std::span<const Tick>(r.data(), r.size()));
  };
  if (async_form) {
    return bridge::spawn_awaitable<hadrim::Records<Tick>>(std::move(request), to_list, nullptr,
                                                          false, home)
        .release()
        .ptr();
  }
  auto r = bridge::run_blocking_snapshot(std::move(request), home);
  if (!r) return raise_failure(r);
  return to_list(std::move(*r));
}

// A StringList of the texts under the column name `column`.
PyObject* strings_body(asio::awaitable<Result<std::vector<std::string>>> request,
                       const char* column, bool async_form, const bridge::Home& home = {});

}  // namespace quotarch::python::client
