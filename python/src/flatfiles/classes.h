#pragma once

// The flat-file members of `QuotarchClient`.

#include <Python.h>

namespace quotarch::python::flatfiles {

// Puts the property `flat_files` and the method `flatfile_to_path` on the `QuotarchClient`
// type; false with the exception set.
bool install_client_members(PyObject* type);

}  // namespace quotarch::python::flatfiles
