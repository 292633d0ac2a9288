#include "module/catalogue.h"

#include <cstring>
#include <string>

#include "binder/pycompat.h"

namespace nb = nanobind;

namespace quotarch::python {
namespace {

// The constructor of a class that has none: the interpreter's own refusal.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
  return nullptr;
}

// Construction happens whole in tp_new; the default tp_init would refuse.
int init_done(PyObject*, PyObject*, PyObject*) {
  return 0;
}

// Raises `outer` (a RuntimeError text) with the pending exception as its cause.
void wrap_pending(const std::string& outer) {
  PyObject* cause = take_exception();
  PyObject* exc = new_exception(PyExc_RuntimeError, outer);
  if (!exc) {
    Py_XDECREF(cause);
    return;
  }
  if (cause) PyException_SetCause(exc, cause);  // stolen
  restore_exception(exc);
}

}  // namespace

namespace detail {

std::vector<PyType_Slot> TypeCell::base_slots(const ClassRow& row) {
  std::vector<PyType_Slot> slots;
  if (row.doc) slots.push_back({Py_tp_doc, const_cast<char*>(row.doc)});
  slots.push_back(
      {Py_tp_new, row.ctor ? reinterpret_cast<void*>(row.ctor)
                           : reinterpret_cast<void*>(&no_constructor)});
  slots.push_back({Py_tp_init, reinterpret_cast<void*>(&init_done)});
  if (row.methods) slots.push_back({Py_tp_methods, row.methods});
  if (row.getset) slots.push_back({Py_tp_getset, row.getset});
  for (const PyType_Slot* s = row.slots; s && s->slot; ++s) slots.push_back(*s);
  slots.push_back({0, nullptr});
  return slots;
}

// The naming scope of the types: a private module object per module name, made once, so the
// types belong to no particular execution of the module.
nb::handle TypeCell::scope(const char* module) {
  static PyObject* const quotarch_scope = PyModule_New("quotarch");
  static PyObject* const builtins_scope = PyModule_New("builtins");
  PyObject* s = module ? quotarch_scope : builtins_scope;
  if (!s) throw nb::python_error();
  return s;
}

PyObject* TypeCell::seal(PyObject* type) {
  // Refused as a base by the interpreter itself, before any metaclass gets to see it.
  reinterpret_cast<PyTypeObject*>(type)->tp_flags &= ~Py_TPFLAGS_BASETYPE;
  return type;
}

PyObject* TypeCell::failed(const ClassRow& row) {
  wrap_pending(std::string("An error occurred while initializing class ") + row.name);
  return nullptr;
}

PyObject* TypeCell::finish(const ClassRow& row) {
  if (row.class_attrs) {
    builder_.store(std::this_thread::get_id(), std::memory_order_release);
    const bool ok = row.class_attrs(made_);
    builder_.store(std::thread::id(), std::memory_order_release);
    if (!ok) return failed(row);
  }
  ready_.store(made_, std::memory_order_release);
  return made_;
}

}  // namespace detail

bool set_class_attr(PyObject* type, std::string_view name, PyObject* value) {
  const std::string attr(name);
  if (value && PyObject_SetAttrString(type, attr.c_str(), value) == 0) {
    Py_DECREF(value);
    return true;
  }
  Py_XDECREF(value);
  const char* cls = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  if (const char* dot = std::strrchr(cls, '.')) cls = dot + 1;
  wrap_pending(std::string("An error occurred while initializing `") + cls + "." + attr + "`");
  return false;
}

bool install_instance_methods(PyObject* type, PyMethodDef* defs) {
  for (PyMethodDef* def = defs; def->ml_name; ++def) {
    PyObject* fn = PyCFunction_NewEx(def, nullptr, nullptr);
    PyObject* method = fn ? PyInstanceMethod_New(fn) : nullptr;
    Py_XDECREF(fn);
    if (!set_class_attr(type, def->ml_name, method)) return false;
  }
  return true;
}

}  // namespace quotarch::python
