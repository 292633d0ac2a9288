#pragma once

// The asyncio streaming session, `BackpressurePolicy`, and the pull-mode starts with a wake
// descriptor that the two client classes provide to it.

#include <Python.h>
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>

#include "strevo/client/client.h"

namespace quotarch::python::streaming {

struct AsyncStart {
  strevo::EventIterator iterator;
  std::shared_ptr<strevo::wake::WakeFd> wake;
};

// Pull-mode starts with `write_fd` as the wake descriptor (owned from the call on: closed on
// every failure); nullopt with the exception set. One per client class.
std::optional<AsyncStart> start_unified_async(PyObject* client, int write_fd, std::size_t depth,
                                              strevo::BackpressurePolicy policy);
std::optional<AsyncStart> start_standalone_async(PyObject* client, int write_fd, std::size_t depth,
                                                 strevo::BackpressurePolicy policy);

// The body of `streaming_async(*, max_queue_depth=4096, backpressure=Block)` of either client,
// and with `batches` of `streaming_async_batches`.
PyObject* streaming_async_factory(PyObject* client, bool unified, const char* class_name, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames, bool batches = false);

void add_async_session_classes(nanobind::handle module);

}  // namespace quotarch::python::streaming
