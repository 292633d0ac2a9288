// The tick, tick-list and list-iterator classes, and the string list.
#include "module/steps.h"
#include "ticks/string_list.h"
#include "ticks/tick_classes.h"

#include <array>
#include <string>
#include <vector>

#include "binder/binder.h"
#include "binder/convert.h"

namespace quotarch::python {
namespace {

// Test support, outside `__all__`: `_string_list(values, column)` makes the StringList the
// list endpoints return.
constexpr std::array<std::string_view, 2> kStringListParams{"values", "column"};
constexpr MethodDescriptor kStringList{"_string_list", "", kStringListParams, 2};

PyObject* string_list_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind(kStringList, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
    // Converted before `values` is iterated, so a bad column fails without using up a one-shot
    // iterator.
    auto column = arg<Str>(kStringList, 1, a[1]);
    if (!column) return nullptr;
    std::vector<std::string> values;
    nanobind::object it = nanobind::steal(PyObject_GetIter(a[0]));
    if (!it) return nullptr;
    // PyIter_Next gives null both at the end and on an error; the PyErr_Occurred test after the
    // loop tells them apart.
    while (PyObject* item = PyIter_Next(it.ptr())) {
      // The view borrows the item's own text: copied before the item goes.
      auto v = str_view(item);
      if (v) values.emplace_back(*v);
      // Released ahead of the failure test, so the item is given back on both outcomes.
      Py_DECREF(item);
      if (!v) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return strings_to_string_list(std::move(values), *column);
  });
}

// CPython keeps a pointer to this entry for as long as the function object lives, so it must have
// static storage.
PyMethodDef kStringListProbe = {"_string_list", as_method(&string_list_probe),
                                METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace

// Adds three classes for each record of the tick table: the tick, its list and the list's
// iterator. A record added to that table is picked up here and, through the same table,
// instantiated in tick_classes.cpp.
void register_tick_classes(Module& m) {
#define QUOTARCH_ADD_TICK(Record)                             \
  add_class<TickObject<ticks::vt::Record>>(m);                \
  add_class<TickListObject<ticks::vt::Record>>(m);            \
  add_class<TickListIterObject<ticks::vt::Record>>(m);
  QUOTARCH_FOR_EACH_TICK(QUOTARCH_ADD_TICK)
#undef QUOTARCH_ADD_TICK
  add_class<StringListObject>(m);
  add_class<StringListIterObject>(m);
  nanobind::object probe = nanobind::steal(PyCFunction_NewEx(&kStringListProbe, nullptr, m.ptr()));
  // Either failing call leaves a Python exception set, which `python_error` takes over.
  if (!probe || PyObject_SetAttrString(m.ptr(), "_string_list", probe.ptr()) != 0) {
    throw nanobind::python_error();
  }
}

}  // namespace quotarch::python
