#pragma once

// The callback delivery of both streaming clients, run by the core consumer thread once per
// event: copy the event (detached), attach, make the typed object, call the callable; any
// failure goes to the unraisable hook and delivery goes on. The consumer thread keeps one
// Python thread state for its whole life. Once the module's exit hook has closed the bridges,
// events are dropped instead of attaching.

#include <Python.h>

#include "strevo/ring/ring.h"

namespace quotarch::python::streaming {

// A delivery holding a new reference to `callable` (released only while attached, through the
// bridges' deferred-release list). Needs the calling thread attached.
strevo::EventCallback make_callback_delivery(PyObject* callable);

}  // namespace quotarch::python::streaming
