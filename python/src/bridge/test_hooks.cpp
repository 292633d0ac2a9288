// Test support for the bridges, outside `__all__`: requests the test suite controls (a timer that
// ends with a value, a core error or a C++ exception; a synthetic chunk source) run through each
// bridge, and counters that show whether a request was cancelled and destroyed.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bridge/async.h"
#include "bridge/blocking.h"
#include "bridge/chunks.h"
#include "bridge/hooks.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace nb = nanobind;

namespace quotarch::python::bridge {
namespace {

// Process-wide and never reset, so a test has to compare readings taken before and after its own
// request. The members are atomic because requests and conversions may update them on other
// threads while stats() reads.
struct Stats {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> alive{0};
  std::atomic<int> chunks_read{0};
  std::atomic<int> converting{0};  // conversions begun
  std::atomic<int> converted{0};
};
Stats g_stats;

// Lives in the request's frame: `alive` drops when the frame is gone.
struct Probe {
  // An asio coroutine starts suspended and both requests declare their Probe first, so a request
  // that is made but never resumed moves neither counter.
  Probe() {
    g_stats.started++;
    g_stats.alive++;
  }
  ~Probe() { g_stats.alive--; }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
};

// `ms` only supplies the figure in the timeout error, and `value` is ignored unless `error` is
// empty. Errors of the core come back in the Result, while "throw" and an unknown name leave as
// C++ exceptions. Both callers get here after their waits, so a misspelt name shows up only then.
Result<std::int64_t> ending(const std::string& error, int ms, std::int64_t value) {
  if (error.empty()) return value;
  if (error == "timeout") return vexa::unexpected(Error::timeout(static_cast<std::uint64_t>(ms)));
  if (error == "no_data") return vexa::unexpected(Error::no_data());
  if (error == "throw") throw std::runtime_error("request exploded");
  throw std::invalid_argument("error must be '', 'timeout', 'no_data' or 'throw'");
}

// Whatever exception leaves the sleep counts as a cancellation and is rethrown, so the caller's
// frame unwinds and its Probe drops `alive`. A frame destroyed while suspended here throws
// nothing: `alive` falls but `cancelled` stays.
asio::awaitable<void> pause(int ms) {
  try {
    co_await runtime::sleep_for(std::chrono::milliseconds(ms));
  } catch (...) {
    g_stats.cancelled++;
    throw;
  }
}

// Parameters are taken by value because the coroutine frame can outlive the call that made it, as
// it does when call_async returns before the request ends.
asio::awaitable<Result<std::int64_t>> timed_request(int ms, std::int64_t value, std::string error) {
  Probe probe;
  co_await pause(ms);
  auto r = ending(error, ms, value);
  // Skipped when ending() throws. An "error" of "throw" therefore shows as started and no longer
  // alive, but neither finished nor cancelled, whereas "timeout" and "no_data" count as finished.
  g_stats.finished++;
  co_return r;
}

// `chunks` chunks of two records each (10*i, 10*i + 1), `ms` apart, then the ending.
asio::awaitable<Result<void>> chunk_source(
    int chunks, int ms, std::string error,
    std::shared_ptr<hadrim::macros::ChunkHandler<std::int64_t>> handler) {
  Probe probe;
  for (int i = 0; i < chunks; ++i) {
    co_await pause(ms);
    // The handler gets only a span, so the records stay in this frame until its awaitable
    // completes. Two chunks deliver {0, 1} and then {10, 11}.
    const std::vector<std::int64_t> records{10 * i, 10 * i + 1};
    // Counted before the handler runs, so a chunk whose handler fails is included.
    g_stats.chunks_read++;
    auto call = handler->on_chunk(std::span<const std::int64_t>(records));
    co_await std::move(call);
  }
  // The ending comes after the last chunk, so a failing stream has still delivered all of them.
  // With `chunks` at 0 there is no pause either, and the ending is immediate.
  auto r = ending(error, ms, 0);
  g_stats.finished++;
  if (!r) co_return vexa::unexpected(std::move(r.error()));
  co_return Result<void>();
}

// Needs the calling thread attached. Returns a new list, or nullptr with the Python exception set.
PyObject* ints_to_list(std::span<const std::int64_t> records) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(records.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* v = PyLong_FromLongLong(records[i]);
    if (!v) {
      // Slots not filled yet are null, which list deallocation accepts, so a partly built list can
      // be dropped like this.
      Py_DECREF(list);
      return nullptr;
    }
    // Steals the reference to `v`, so there is no decref after it.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

std::int64_t call(int ms, std::int64_t value, const std::string& error, const std::string& form) {
  if (form != "blocking" && form != "snapshot") {
    throw nb::value_error("form must be 'blocking' or 'snapshot'");
  }
  auto request = timed_request(ms, value, error);
  return unwrap(form == "snapshot" ? run_blocking_snapshot(std::move(request))
                                   : run_blocking(std::move(request)));
}

nb::object call_async(int ms, std::int64_t value, const std::string& error, int convert_ms,
                      const std::string& convert_error) {
  // The lambda owns copies of its settings because it can run after call_async has returned.
  Convert<std::int64_t> convert = [convert_ms, convert_error](std::int64_t&& v) -> PyObject* {
    g_stats.converting++;
    if (convert_ms > 0) {
      // Lets the interpreter go during the sleep, so other Python threads can act while
      // `converting` is one ahead of `converted`.
      Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::milliseconds(convert_ms));
      Py_END_ALLOW_THREADS
    }
    // Marks the end of the delay, not success: the failures below are counted as converted too.
    g_stats.converted++;
    if (convert_error == "python") {
      PyErr_SetString(PyExc_ValueError, "conversion refused");
      return nullptr;
    }
    if (convert_error == "cpp") throw std::runtime_error("bad conversion");
    // An int is not a std::exception, so only a catch-all handler can contain it.
    if (convert_error == "opaque") throw 42;
    return PyLong_FromLongLong(v);
  };
  return spawn_awaitable<std::int64_t>(timed_request(ms, value, error), std::move(convert));
}

nb::object stream(nb::object handler, int chunks, int ms, const std::string& error,
                  const std::string& form) {
  if (form != "blocking" && form != "async") {
    throw nb::value_error("form must be 'blocking' or 'async'");
  }
  return run_stream<std::int64_t, &ints_to_list>(
      handler.ptr(), form == "async",
      [&](std::shared_ptr<hadrim::macros::ChunkHandler<std::int64_t>> h) {
        // chunk_source copies these arguments into its own frame, so the running request does not
        // depend on this call's stack.
        return chunk_source(chunks, ms, error, std::move(h));
      });
}

// Each counter is loaded separately, so while requests are running the dict is not one consistent
// snapshot.
nb::dict stats() {
  nb::dict d;
  d["started"] = g_stats.started.load();
  d["finished"] = g_stats.finished.load();
  d["cancelled"] = g_stats.cancelled.load();
  d["alive"] = g_stats.alive.load();
  d["chunks_read"] = g_stats.chunks_read.load();
  d["converting"] = g_stats.converting.load();
  d["converted"] = g_stats.converted.load();
  return d;
}

}  // namespace

void register_bridge_test_hooks(nb::module_& m) {
  // The nb::arg entries match the C++ parameters by position, so their order must follow the
  // function's signature.
  m.def("_bridge_call", &call, nb::arg("ms"), nb::arg("value") = 0, nb::arg("error") = "",
        nb::arg("form") = "blocking",
        "Waits through the blocking bridge for a request that ends after `ms` ms with `value` "
        "or the core error named by `error` (test support).");
  m.def("_bridge_call_async", &call_async, nb::arg("ms"), nb::arg("value") = 0,
        nb::arg("error") = "", nb::arg("convert_ms") = 0, nb::arg("convert_error") = "",
        "The same request through the async bridge; the conversion takes `convert_ms` ms and "
        "may fail ('python', 'cpp', 'opaque') (test support).");
  m.def("_bridge_stream", &stream, nb::arg("handler"), nb::arg("chunks"), nb::arg("ms") = 0,
        nb::arg("error") = "", nb::arg("form") = "blocking",
        "Streams `chunks` synthetic chunks of two ints to `handler` through stream() ('blocking') "
        "or stream_async ('async') (test support).");
  m.def("_bridge_stats", &stats, "Counters of the test requests (test support).");
}

}  // namespace quotarch::python::bridge
