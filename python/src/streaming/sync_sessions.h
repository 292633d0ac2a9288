#pragma once

// The `with`-block sessions of callback and pull streaming, on either client class.

#include <Python.h>
#include <nanobind/nanobind.h>

namespace quotarch::python::streaming {

// A new `StreamingSession` / `StreamingIterSession` over `client` (a QuotarchClient or a
// StrevoClient object, held strongly); nullptr with the exception set.
PyObject* new_streaming_session(PyObject* client, PyObject* callback);
PyObject* new_streaming_iter_session(PyObject* client);

void add_sync_session_classes(nanobind::handle module);

}  // namespace quotarch::python::streaming
