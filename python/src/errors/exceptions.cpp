/*
 * Makes the Python exception classes on demand and raises errors through them. A finished class is
 * published in an atomic pointer, so later lookups take no lock; creation is serialised by one
 * mutex. A core error passes from `raise` through `to_py_err` to `raise_py_err`, which asks
 * `exception_class` for the type, while internal faults go through `raise_panic`.
 */
#include "errors/exceptions.h"

#include <array>
#include <atomic>
#include <string>

#include "module/add.h"

namespace nb = nanobind;

namespace quotarch::python {
namespace {

std::array<std::atomic<PyObject*>, kPyErrClassCount> g_classes{};
std::atomic<PyObject*> g_panic{nullptr};
nb::ft_mutex g_make_mutex;

constexpr char kCannotMake[] = "Failed to initialize new exception type.";

PyObject* make_class(const std::string& dotted, PyObject* base) {
  return PyErr_NewException(dotted.c_str(), base, nullptr);
}

}  // namespace

PyObject* exception_class(PyErrClass c) noexcept {
  // MemoryError is Python's own class and has no cell in `g_classes`, so it must be answered
  // before the index is used.
  if (c == PyErrClass::MemoryError) return PyExc_MemoryError;
  auto& cell = g_classes[static_cast<std::size_t>(c)];
  if (PyObject* cls = cell.load(std::memory_order_acquire)) return cls;
  // Bases are made first, by recursion: `InvalidCredentialsError` needs `AuthenticationError`,
  // which needs `VantrelError`. This comes before the lock because the recursion takes the same
  // mutex.
  PyObject* base = c == PyErrClass::VantrelError ? PyExc_Exception : exception_class(base_of(c));
  if (!base) return nullptr;
  nb::ft_lock_guard lock(g_make_mutex);
  // Another thread may have made the class while this one waited; without the second look two
  // different classes could exist under one name, and an `except` clause for one would miss the
  // other.
  if (PyObject* cls = cell.load(std::memory_order_acquire)) return cls;
  PyObject* cls = make_class("quotarch." + std::string(class_name(c)), base);
  if (!cls) {
    PyErr_Clear();
    raise_panic(kCannotMake);
    return nullptr;
  }
  cell.store(cls, std::memory_order_release);  // kept for the life of the process
  return cls;
}

PyObject* panic_exception_type() noexcept {
  if (PyObject* cls = g_panic.load(std::memory_order_acquire)) return cls;
  nb::ft_lock_guard lock(g_make_mutex);
  if (PyObject* cls = g_panic.load(std::memory_order_acquire)) return cls;
  PyObject* cls = make_class("quotarch.PanicException", PyExc_BaseException);
  if (cls) g_panic.store(cls, std::memory_order_release);
  return cls;
}

namespace {
void raise_text(PyObject* cls, std::string_view message) noexcept {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  if (!text) return;
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
}
}  // namespace

void raise_panic(const error::Message& message) noexcept {
  PyObject* cls = panic_exception_type();
  if (!cls) return;  // the interpreter's own error stays set
  raise_text(cls, message.view());
}

void raise_runtime_error(const error::Message& message) noexcept {
  raise_text(PyExc_RuntimeError, message.view());
}

void raise_py_err(const PyErrSpec& spec) noexcept {
  PyObject* cls = exception_class(spec.cls);
  if (!cls) return;
  PyObject* text = PyUnicode_DecodeUTF8(spec.message.data(),
                                        static_cast<Py_ssize_t>(spec.message.size()), "replace");
  if (!text) return;
  // The instance is made here so that its args are exactly (message,).
  PyObject* exc = PyObject_CallOneArg(cls, text);
  Py_DECREF(text);
  // If the constructor fails, its own exception is already pending and is left in place.
  if (!exc) return;
  PyErr_SetObject(cls, exc);
  Py_DECREF(exc);
}

PyObject* raise(Error error) noexcept {
  // The function is noexcept, so an exception escaping from the conversion would end the process.
  try {
    raise_py_err(to_py_err(std::move(error)));
  } catch (...) {
    PyErr_NoMemory();  // rendering the text ran out of memory
  }
  return nullptr;
}

void register_exceptions(nb::module_& m) {
  for (std::size_t i = 0; i < kPyErrClassCount; ++i) {
    const auto c = static_cast<PyErrClass>(i);
    PyObject* cls = exception_class(c);
    if (!cls) throw nb::python_error();
    add(m, class_name(c), cls);
  }
}

}  // namespace quotarch::python
