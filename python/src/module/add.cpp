/*
 * Publishes values on a Python module, built-in functions being wrapped first and then taking the
 * same path, with Python errors rethrown as nb::python_error.
 */
#include "module/add.h"

namespace nb = nanobind;

namespace quotarch::python {

void add(nb::handle module, std::string_view name, nb::handle value) {
  nb::str key(name.data(), name.size());
  PyObject* all = PyObject_GetAttrString(module.ptr(), "__all__");
  if (!all) {
    // Only a missing attribute means a fresh list; another lookup error must reach the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module.ptr(), "__all__", all) != 0) {
      Py_XDECREF(all);
      throw nb::python_error();
    }
  }
  // Both branches leave one owned reference here, so later throws release it.
  nb::object all_list = nb::steal(all);
  if (!PyList_Check(all)) {
    PyErr_Format(PyExc_TypeError, "'__all__' of the module must be a list, not '%s'",
                 Py_TYPE(all)->tp_name);
    throw nb::python_error();
  }
  // Duplicates are not checked: adding a name twice lists it twice, and the later value wins.
  if (PyList_Append(all, key.ptr()) != 0 ||
      PyObject_SetAttr(module.ptr(), key.ptr(), value.ptr()) != 0) {
    throw nb::python_error();
  }
}

void add_function(nb::handle module, PyMethodDef* def) {
  PyObject* modname = PyModule_GetNameObject(module.ptr());
  if (!modname) throw nb::python_error();
  nb::object name = nb::steal(modname);
  nb::object fn = nb::steal(PyCFunction_NewEx(def, module.ptr(), name.ptr()));
  if (!fn) throw nb::python_error();
  add(module, def->ml_name, fn);
}

}  // namespace quotarch::python
