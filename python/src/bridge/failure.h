#pragma once

// What a bridge hands back instead of a value: an exception to raise once the calling thread
// holds the interpreter again. Those made without the interpreter (a mapped core error, the
// bridges' own RuntimeError and SystemError texts, a fault) are class and text only; one raised
// by Python code (a signal handler, a chunk handler) is the exception object itself.

#include <Python.h>

#include <asio/any_io_executor.hpp>
#include <optional>
#include <string>
#include <utility>

#include "bridge/pyref.h"
#include "error/error.h"
#include "errors/to_py_err.h"
#include "vexa/error/expected.h"

namespace quotarch::python::bridge {

class PyFailure {
 public:
  enum class Kind : unsigned char { Mapped, RuntimeError, SystemError, Fault, Object };

  static PyFailure mapped(Error e);
  // The bridges' own texts are error::Messages: literals, door texts and screened texts (an
  // exception's what() reaches them as runtime::current_exception_text()).
  static PyFailure runtime_error(error::Message message) {
    return PyFailure(Kind::RuntimeError, std::move(message));
  }
  static PyFailure system_error(error::Message message) {
    return PyFailure(Kind::SystemError, std::move(message));
  }
  // An internal fault: raised as the module's panic exception (derived from BaseException).
  static PyFailure fault(error::Message message) { return PyFailure(Kind::Fault, std::move(message)); }
  static PyFailure object(PyRef exc) {
    PyFailure f(Kind::Object, {});
    f.object_ = std::move(exc);
    return f;
  }
  // Takes the pending exception of the attached thread; SystemError when none is set.
  static PyFailure take_pending();

  Kind kind() const noexcept { return kind_; }
  const error::Message& message() const noexcept { return message_; }

  // A new reference to the exception instance, or nullptr with a pending error. Attached.
  PyObject* make() const noexcept;
  // Makes this the pending exception. Attached.
  void raise() const noexcept;

 private:
  PyFailure(Kind k, error::Message m) : kind_(k), message_(std::move(m)) {}

  Kind kind_;
  error::Message message_;
  PyErrClass cls_ = PyErrClass::VantrelError;  // for Mapped
  PyRef object_;                               // for Object
};

// A bridge's result: the value, or the exception to raise.
template <class T>
using Bridged = vexa::Expected<T, PyFailure>;

// Where a bridge starts its request: the executor its client names for it (the connection it
// is about to use), or, when empty, the shared runtime.
using Home = std::optional<asio::any_io_executor>;

// The value, or raises the failure as nanobind::python_error. Attached.
template <class T>
T unwrap(Bridged<T> r);

inline constexpr char kNoExceptionText[] = "attempted to fetch exception but none was set";

}  // namespace quotarch::python::bridge

#include <nanobind/nanobind.h>

namespace quotarch::python::bridge {

template <class T>
T unwrap(Bridged<T> r) {
  if (!r) {
    r.error().raise();
    throw nanobind::python_error();
  }
  return std::move(*r);
}

}  // namespace quotarch::python::bridge
