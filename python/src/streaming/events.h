#pragma once

// The typed Python streaming events: the conversion of a buffered copy into its event object
// (with the interpreter attached), and the combined conversion of a core event.

#include <Python.h>

#include <string>

#include "streaming/buffered.h"

namespace quotarch::python::streaming {

// A new event object of the variant's class, or nullptr with the interpreter's error set. The
// calling thread must be attached.
PyObject* buffered_event_to_typed(const BufferedEvent& event);

// Both steps; a failure becomes RuntimeError "failed to convert STREVO event to typed Python
// class: {type}: {str}".
PyObject* convert_event(const strevo::events::StrevoEvent& event);

// Texts shared by the streaming reprs: a float with its fractional part kept ("550.0").
void append_float_with_fraction(std::string& out, double value);

}  // namespace quotarch::python::streaming
