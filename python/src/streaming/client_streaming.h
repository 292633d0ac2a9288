#pragma once

// The streaming methods of `QuotarchClient` and the drain-wait argument both clients share.

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include <nanobind/nanobind.h>

namespace quotarch::python::streaming {

// Puts the streaming methods on the `QuotarchClient` type; false with the exception set.
bool install_streaming_methods(PyObject* type);

// The `timeout_ms` of an `await_drain`: a non-int is TypeError naming "timeout_ms", a negative
// int or one past 64 bits the interpreter's OverflowError.
std::optional<std::uint64_t> read_timeout_ms(PyObject* obj);
// The wait of `ms` milliseconds (longer than the clock holds: for ever).
std::chrono::nanoseconds drain_timeout(std::uint64_t ms);

// Registers `_strevo_noop_latencies`, the C++ no-op delivery the streaming benchmark measures
// against, outside `__all__`.
void register_strevo_bench_hook(nanobind::module_& m);

}  // namespace quotarch::python::streaming
