#pragma once

// The Python pull iterator over a core streaming queue, bound to the thread that made it.

#include <Python.h>
#include <nanobind/nanobind.h>

#include "strevo/client/client.h"

namespace quotarch::python::streaming {

// A new `EventIterator` object bound to the calling thread, or nullptr with the exception set.
PyObject* new_event_iterator(strevo::EventIterator inner);

// At the end of `it`'s queue: when the stream ended on its own (a give-up, a final refusal),
// sets NetworkError naming why and returns true; else false (the end of a stop or a close).
bool raise_stream_end(const strevo::EventIterator& it);

// Adds the `EventIterator` class to the module.
void add_event_iterator_class(nanobind::handle module);

}  // namespace quotarch::python::streaming
