#pragma once

// The module's exception classes (made once per process, shared by every module object) and
// the raising of core errors through the one mapping of errors/to_py_err.h.

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string_view>

#include "error/error.h"
#include "errors/to_py_err.h"

namespace quotarch::python {

// The class (borrowed), made on first use together with its bases. nullptr with the panic
// exception set if the interpreter refuses to make it.
PyObject* exception_class(PyErrClass c) noexcept;

// Sets the pending exception: an instance of the spec's class whose args are (message,).
// Needs the calling thread attached to the interpreter.
void raise_py_err(const PyErrSpec& spec) noexcept;
// to_py_err, then raise_py_err; returns nullptr for `return raise(err);`.
PyObject* raise(Error error) noexcept;

// The exception for an internal fault (a broken invariant, a failure that must end the current
// operation but not the interpreter): a BaseException subclass, not registered in the module.
PyObject* panic_exception_type() noexcept;
// The texts are error::Messages: an exception's what() comes as
// runtime::current_exception_text(), screened.
void raise_panic(const error::Message& message) noexcept;
// A RuntimeError with this text.
void raise_runtime_error(const error::Message& message) noexcept;

// Adds the ten classes to the module, in their order.
void register_exceptions(nanobind::module_& m);

}  // namespace quotarch::python
