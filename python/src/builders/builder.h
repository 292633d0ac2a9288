#pragma once

// The request-builder classes: one frame for every endpoint, a generated row per endpoint.
//
// A builder object holds the core client handle, one converted value per parameter (required
// values always present, options absent until set, `timeout_ms` last) and one atomic borrow
// word. A setter takes the word exclusively, converts its `value` with the word held and
// replaces its slot; a run takes it shared, copies the values and runs the copy: `list()` and
// `stream()` keep the word through their blocking wait, the async forms only while copying.
// The values are laid out as the arguments of the client method of the same endpoint, so a run
// hands its copy to the endpoint's recipe (client/recipes_generated.h) like that method does.

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/chunks.h"
#include "bridge/origin.h"
#include "client/args.h"
#include "client/forms.h"
#include "hadrim/client.h"
#include "module/catalogue.h"
#include "ticks/tick_classes.h"

namespace quotarch::client {
class QuotarchClient;
}

namespace quotarch::python::builders {

using client::Kind;
using client::Value;
using Historical = std::shared_ptr<const hadrim::HadrimClient>;

// 0 free, n shared by n runs, all ones held by one setter. Every transition is one
// compare-and-swap (the shared count retries only when another run moved it); nothing waits.
class BorrowWord {
 public:
  static constexpr std::uint32_t kExclusive = ~std::uint32_t{0};

  bool try_exclusive() noexcept {
    std::uint32_t free = 0;
    return word_.compare_exchange_strong(free, kExclusive, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  void release_exclusive() noexcept { word_.store(0, std::memory_order_release); }
  bool try_shared() noexcept {
    std::uint32_t v = word_.load(std::memory_order_relaxed);
    do {
      if (v >= kExclusive - 1) return false;  // held by a setter (or the count is full)
    } while (!word_.compare_exchange_weak(v, v + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed));
    return true;
  }
  void release_shared() noexcept { word_.fetch_sub(1, std::memory_order_release); }

 private:
  std::atomic<std::uint32_t> word_{0};
};

// The state of a builder object.
struct BuilderState {
  BuilderState(std::shared_ptr<quotarch::client::QuotarchClient> c, std::vector<Value> v);
  ~BuilderState();
  BuilderState(BuilderState&&) = delete;

  std::shared_ptr<quotarch::client::QuotarchClient> client;
  bridge::MadeIn made_in;  // the client's process: a builder is made beside its client
  BorrowWord borrow;
  std::vector<Value> values;  // required, options, timeout_ms: the client method's order
};

// What the frame needs of one row.
struct RowInfo {
  const char* class_name;                    // "OptionHistoryQuoteBuilder"
  std::string_view endpoint;                 // "option_history_quote"
  std::span<const std::string_view> params;  // one name per value slot
  std::span<const Kind> kinds;               // one kind per value slot
  std::size_t required;                      // the first `required` slots
  // The receiver as this row's state, or nullptr when it is not an instance of the class.
  BuilderState* (*state_of)(PyObject* receiver);
  // list() / list_async() on a copy of the values.
  PyObject* (*list)(const Historical&, Value*, bool async_form);
  // stream() / stream_async(); nullptr when the endpoint does not stream.
  PyObject* (*stream)(const Historical&, Value*, PyObject* handler, bool async_form);
  // The core stream alone into a C++ handler that counts the rows (the benchmarks' baseline);
  // nullptr when the endpoint does not stream.
  PyObject* (*bare)(const Historical&, Value*);
};

enum class Run : unsigned char { List, ListAsync, Stream, StreamAsync };

// The generic bodies. Each is a METH_FASTCALL | METH_KEYWORDS call whose first argument is the
// receiver (the methods are installed as instance methods).
PyObject* set_value(const RowInfo& row, std::size_t slot, PyObject* const* args,
                    Py_ssize_t nargsf, PyObject* kwnames);
PyObject* run(const RowInfo& row, Run form, PyObject* const* args, Py_ssize_t nargsf,
              PyObject* kwnames);
// The client's `<endpoint>_builder`: binds and converts the required values and makes the
// builder. `make` wraps the client handle and the values into the row's object.
PyObject* make_builder(const RowInfo& row, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames,
                       PyObject* (*make)(std::shared_ptr<quotarch::client::QuotarchClient>,
                                         std::vector<Value>));

// The object of row R (a generated tag type with `info()`, `kDoc` and `methods`).
template <class R>
struct BuilderObject : BuilderState {
  using BuilderState::BuilderState;
  static const ClassRow& catalogue_row() {
    static const ClassRow row{
        .name = R::info().class_name,
        .module = "quotarch",
        .doc = R::kDoc,
        .ctor = nullptr,
        .class_attrs = [](PyObject* type) { return install_instance_methods(type, R::methods); },
    };
    return row;
  }
};

template <class R>
BuilderState* state_of(PyObject* receiver) {
  return instance_of<BuilderObject<R>>(receiver);
}

template <class R>
PyObject* new_builder(std::shared_ptr<quotarch::client::QuotarchClient> c, std::vector<Value> v) {
  return new_instance<BuilderObject<R>>(std::move(c), std::move(v));
}

template <class R, std::size_t Slot>
PyObject* setter(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return set_value(R::info(), Slot, args, nargsf, kwnames);
}

template <class R, Run F>
PyObject* runner(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return run(R::info(), F, args, nargsf, kwnames);
}

template <class R>
PyObject* factory(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return make_builder(R::info(), args, nargsf, kwnames, &new_builder<R>);
}

// The stream body of every streamable row, both forms: the configured core builder streams
// into a PyChunkHandler over the row's tick conversion.
template <class CoreBuilder>
PyObject* stream_body(CoreBuilder b, PyObject* handler, bool async_form) {
  using Tick = typename CoreBuilder::Tick;
  auto start = [&b](std::shared_ptr<hadrim::macros::ChunkHandler<Tick>> h) {
    return std::move(b).stream(std::move(h));
  };
  return bridge::run_stream<Tick, &vec_to_pylist<Tick>>(handler, async_form, start)
      .release()
      .ptr();
}

// The handler of bare_stream_body: counts the rows of every chunk (one handler type per record
// type, whatever the row).
template <class Tick>
struct RowCounter {
  std::shared_ptr<std::atomic<std::uint64_t>> rows;
  void operator()(std::span<const Tick> r) const {
    rows->fetch_add(r.size(), std::memory_order_relaxed);
  }
};

// The baseline of the stream benchmarks: the configured core builder streams, blocking, into
// a C++ handler that only counts the rows; the count, or nullptr with the exception set.
template <class CoreBuilder>
PyObject* bare_stream_body(CoreBuilder b) {
  using Tick = typename CoreBuilder::Tick;
  auto rows = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto h = hadrim::macros::make_chunk_handler<Tick>(RowCounter<Tick>{rows});
  auto r = bridge::run_blocking(bridge::with_unit(std::move(b).stream(std::move(h))));
  if (!r) return client::raise_failure(r);
  return PyLong_FromUnsignedLongLong(rows->load());
}

}  // namespace quotarch::python::builders
