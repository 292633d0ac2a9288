#pragma once

// The few interpreter calls whose form changed between the supported versions.

#include <Python.h>

#include <string_view>

namespace quotarch::python {

// Takes the pending exception as one normalised object (new reference), or nullptr.
inline PyObject* take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

// Makes `exc` (stolen) the pending exception.
inline void restore_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc,
                PyException_GetTraceback(exc));
#endif
}

// A new instance of the exception class `cls` with the one argument `text`, or nullptr.
inline PyObject* new_exception(PyObject* cls, std::string_view text) noexcept {
  PyObject* t = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!t) return nullptr;
  PyObject* exc = PyObject_CallOneArg(cls, t);
  Py_DECREF(t);
  return exc;
}

}  // namespace quotarch::python
