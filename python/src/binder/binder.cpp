/*
 * Places the arguments of a Python call into one slot per parameter and words the errors when they
 * do not fit. Both `bind` overloads run the same steps: `bind_positional` clears the slots and
 * fills the leading ones, `place_keyword` adds each keyword, and `check_required` looks for gaps
 * last. Slots hold borrowed references, so the caller's arguments must outlive their use. The
 * remaining functions work on errors raised later, either prefixing a conversion error with its
 * parameter or turning a C++ exception into a Python one.
 */
#include "binder/binder.h"

#include <nanobind/nanobind.h>

#include <new>
#include <vector>

#include "binder/pycompat.h"
#include "errors/exceptions.h"
#include "runtime/runtime.h"

namespace nb = nanobind;

namespace quotarch::python {
namespace {

// A str with a lone surrogate has no UTF-8 form. It is written as "?" and the encoding error
// cleared, so that building a message does not fail on it.
void append_utf8(std::string& out, PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (s) {
    out.append(s, static_cast<std::size_t>(n));
  } else {
    PyErr_Clear();
    out.append("?");
  }
}

bool type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

// With `required` 1 of 2 parameters and 3 given, this reads "takes from 1 to 2 positional
// arguments but 3 were given"; with both required, "takes 2".
bool too_many_positional(const MethodDescriptor& d, std::size_t given) {
  std::string t = d.full_name();
  const std::size_t n = d.positional.size();
  if (d.required != n) {
    t += " takes from " + std::to_string(d.required) + " to " + std::to_string(n);
  } else {
    t += " takes " + std::to_string(n);
  }
  t += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
       " given";
  return type_error(t);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

bool missing(const MethodDescriptor& d, std::string_view kind,
             const std::vector<std::string_view>& names) {
  std::string t = d.full_name() + " missing " + std::to_string(names.size()) + " required ";
  t += kind;
  t += names.size() == 1 ? " argument: " : " arguments: ";
  t += quoted_list(names);
  return type_error(t);
}

// The parameter slot of a keyword, or -1.
long slot_of(const MethodDescriptor& d, PyObject* key) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
  if (!s) {
    // A key that cannot be encoded counts as unknown, so `place_keyword` reports it as unexpected
    // and the encoding error does not leak out.
    PyErr_Clear();
    return -1;
  }
  const std::string_view k(s, static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d.param(i) == k) return static_cast<long>(i);
  }
  return -1;
}

bool place_keyword(const MethodDescriptor& d, PyObject* key, PyObject* value, PyObject** out) {
  const long slot = slot_of(d, key);
  if (slot < 0) {
    std::string t = d.full_name() + " got an unexpected keyword argument '";
    if (PyUnicode_Check(key)) {
      append_utf8(t, key);
    } else {
      t += "?";
    }
    t += "'";
    return type_error(t);
  }
  // Catches a parameter given both by position and by keyword. An explicit None is not null, so it
  // counts as given.
  if (out[slot] != nullptr) {
    return type_error(d.full_name() + " got multiple values for argument '" +
                      std::string(d.param(static_cast<std::size_t>(slot))) + "'");
  }
  out[slot] = value;
  return true;
}

// Looks at the first `required` positional slots only, so `required` must not exceed
// `positional.size()`. An absent optional or keyword-only parameter stays null for the caller to
// handle.
bool check_required(const MethodDescriptor& d, PyObject** out) {
  std::vector<std::string_view> absent;
  for (std::size_t i = 0; i < d.required; ++i) {
    if (out[i] == nullptr) absent.push_back(d.positional[i]);
  }
  if (!absent.empty()) return missing(d, "positional", absent);
  return true;
}

bool bind_positional(const MethodDescriptor& d, PyObject* const* args, std::size_t nargs,
                     PyObject** out) {
  // Clears every slot before anything can fail: callers pass uninitialized arrays, and the
  // duplicate and missing checks both read null as "not given".
  for (std::size_t i = 0; i < d.size(); ++i) out[i] = nullptr;
  if (nargs > d.positional.size()) return too_many_positional(d, nargs);
  for (std::size_t i = 0; i < nargs; ++i) out[i] = args[i];
  return true;
}

}  // namespace

std::string MethodDescriptor::full_name() const {
  std::string out;
  if (!class_name.empty()) {
    out.append(class_name);
    out.push_back('.');
  }
  out.append(name);
  out.append("()");
  return out;
}

bool bind(const MethodDescriptor& d, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
          PyObject** out) {
  const auto nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  if (!bind_positional(d, args, nargs, out)) return false;
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Vectorcall puts keyword values right after the positional ones. For `f(1, b=2)`, `nargs`
      // is 1 and the value of `b` is `args[1]`.
      if (!place_keyword(d, PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<std::size_t>(k)],
                         out)) {
        return false;
      }
    }
  }
  return check_required(d, out);
}

bool bind(const MethodDescriptor& d, PyObject* args, PyObject* kwargs, PyObject** out) {
  const std::size_t nargs = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
  PyObject* const* items = args ? &PyTuple_GET_ITEM(args, 0) : nullptr;
  if (!bind_positional(d, items, nargs, out)) return false;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(d, key, value, out)) return false;
    }
  }
  return check_required(d, out);
}

namespace {

void name_error_of(std::string_view name, bool overflow_too) {
  if (!PyErr_Occurred()) return;
  // The exception is taken out of the interpreter first, because `PyObject_Str` may run Python
  // code and must not be called with an error set.
  PyObject* exc = take_exception();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  // Compares the exact type, so a subclass of TypeError goes back untouched with its own type and
  // text.
  if (type != PyExc_TypeError && !(overflow_too && type == PyExc_OverflowError)) {
    restore_exception(exc);
    return;
  }
  PyObject* text = PyObject_Str(exc);
  if (!text) {
    Py_DECREF(exc);
    return;
  }
  std::string t = "argument '";
  t.append(name);
  t.append("': ");
  append_utf8(t, text);
  Py_DECREF(text);
  PyObject* renamed = new_exception(type, t);
  if (!renamed) {
    Py_DECREF(exc);
    return;
  }
  PyException_SetCause(renamed, PyException_GetCause(exc));  // steals the new reference
  Py_DECREF(exc);
  restore_exception(renamed);
}

}  // namespace

void name_type_error(std::string_view name) { name_error_of(name, false); }
void name_conversion_error(std::string_view name) { name_error_of(name, true); }

void set_error_from_current_exception() noexcept {
  try {
    // Rethrows the exception being handled so the clauses below can sort it by type; with none
    // active this would terminate the process. `bad_alloc` has to come before `std::exception`,
    // its base, or it would end as a panic.
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception&) {
    raise_panic(runtime::current_exception_text());
  } catch (...) {
    raise_panic("unknown C++ exception");
  }
}

}  // namespace quotarch::python
