#include "binder/convert.h"

#include <datetime.h>

#include <cstdio>
#include <cstring>

namespace quotarch::python {
namespace {

// The text of a str result, or the not-an-instance error for another type.
std::optional<std::string> owned_str(PyObject* obj) {
  auto v = str_view(obj);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// A str unchanged, else obj.strftime(format), whose result must be a str.
std::optional<std::string> formatted(PyObject* obj, const char* format) {
  if (PyUnicode_Check(obj)) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(obj, &n)) {
      return std::string(s, static_cast<std::size_t>(n));
    }
    PyErr_Clear();  // not encodable: try it as a date-like object
  }
  PyObject* text = PyObject_CallMethod(obj, "strftime", "s", format);
  if (!text) return std::nullopt;
  auto out = owned_str(text);
  Py_DECREF(text);
  return out;
}

}  // namespace

void not_an_instance(PyObject* obj, std::string_view expected) {
  const std::string exp(expected);
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", exp.c_str());
    return;
  }
  PyObject* name = PyType_GetQualName(Py_TYPE(obj));
  if (!name) return;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name, exp.c_str());
  Py_DECREF(name);
}

std::optional<std::string_view> str_view(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    not_an_instance(obj, "str");
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) return std::nullopt;
  return std::string_view(s, static_cast<std::size_t>(n));
}

std::optional<std::string_view> PathStr::convert(PyObject* obj) {
  auto text = str_view(obj);
  if (text && text->find('\0') != std::string_view::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return std::nullopt;
  }
  return text;
}

namespace detail {

std::optional<std::int64_t> to_i64(PyObject* obj) {
  const long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<std::uint64_t> to_u64(PyObject* obj) {
  PyObject* index = PyNumber_Index(obj);
  if (!index) return std::nullopt;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

void out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
}

}  // namespace detail

std::optional<double> F64::convert(PyObject* obj) {
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
  return v;
}

std::optional<bool> Bool::convert(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  const char* name = Py_TYPE(obj)->tp_name;
  if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return std::nullopt;
    return truth == 1;
  }
  not_an_instance(obj, "bool");
  return std::nullopt;
}

std::optional<std::string> PyStringArg::convert(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(obj, &n)) {
      return std::string(s, static_cast<std::size_t>(n));
    }
    PyErr_Clear();  // not encodable: read as an object with a `value`
  }
  PyObject* value = PyObject_GetAttrString(obj, "value");
  if (!value) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "expected str or enum value");
    return std::nullopt;
  }
  auto out = owned_str(value);
  Py_DECREF(value);
  return out;
}

std::optional<std::string> PyDateArg::convert(PyObject* obj) {
  // A datetime.date (or a subclass) is written from its fields, four digits of year for every
  // year: the platform's strftime writes the year 1 as "1", which is not the date given.
  if (!PyUnicode_Check(obj)) {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) return std::nullopt;  // the import's error is set
    if (PyDate_Check(obj)) {
      char text[16];
      std::snprintf(text, sizeof text, "%04d%02d%02d", PyDateTime_GET_YEAR(obj),
                    PyDateTime_GET_MONTH(obj), PyDateTime_GET_DAY(obj));
      return std::string(text);
    }
  }
  return formatted(obj, "%Y%m%d");
}

std::optional<std::string> PyTimeArg::convert(PyObject* obj) {
  return formatted(obj, "%H:%M:%S");
}

}  // namespace quotarch::python
