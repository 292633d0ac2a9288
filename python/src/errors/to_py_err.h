#pragma once

// The one mapping of core errors onto the module's exception classes. It touches no Python
// object, so the bridges may call it while detached from the interpreter; raise_py_err
// (errors/exceptions.h) turns the result into the pending exception.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"

namespace quotarch::python {

// The exception classes, in the order they are created and added to the module.
enum class PyErrClass : std::uint8_t {
  VantrelError,
  AuthenticationError,
  InvalidCredentialsError,
  SubscriptionError,
  RateLimitError,
  SchemaMismatchError,
  NetworkError,
  TimeoutError,
  NoDataFoundError,
  StreamError,
  // Python's own MemoryError: memory ran out (Error::OutOfMemory). Not one of the module's
  // classes, so it comes after the count.
  MemoryError,
};
inline constexpr std::size_t kPyErrClassCount = 10;

// The class name ("VantrelError") and the class it derives from (VantrelError's own base is
// the built-in Exception, reported as itself; MemoryError is the built-in one).
std::string_view class_name(PyErrClass c) noexcept;
PyErrClass base_of(PyErrClass c) noexcept;

// What to raise: the class, and its only argument, the error's display text.
struct PyErrSpec {
  PyErrClass cls;
  std::string message;
};

PyErrSpec to_py_err(Error error);

}  // namespace quotarch::python
