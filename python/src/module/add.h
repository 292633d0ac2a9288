#pragma once

// The add operation through which every public name reaches a module: the name is appended to
// the module's `__all__` (created as an empty list when missing), then set as an attribute.

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string_view>

namespace quotarch::python {

// Throws nanobind::python_error on failure (an `__all__` that is not a list, for one).
void add(nanobind::handle module, std::string_view name, nanobind::handle value);

// Makes the built-in function of `def` bound to `module` and adds it under its own name.
// `def` must live as long as the process (a static table).
void add_function(nanobind::handle module, PyMethodDef* def);

}  // namespace quotarch::python
