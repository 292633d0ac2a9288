/*
 * Exposes a vector of texts and a column name to Python as a read-only sequence, and converts it
 * to a plain list or, through one Arrow table, to pyarrow, pandas and polars.
 * `strings_to_string_list` moves the texts in; after that the list's methods only read them.
 * Iteration works on a copy held by a separate object, which may be stepped only on the thread
 * that made it. When such an iterator is dropped on another thread, its texts are parked, to be
 * freed later, for instance when a list is next iterated.
 */
#include "ticks/string_list.h"

#include "arrow/frames.h"
#include "binder/binder.h"
#include "binder/convert.h"
#include "error/text.h"
#include "module/class_docs_generated.h"

namespace quotarch::python {
namespace {

constexpr std::string_view kIterQualname = "quotarch::StringListIter";

// Invalid UTF-8 turns into U+FFFD instead of raising, so one bad text does not make a list
// unreadable.
PyObject* text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

StringListObject& list_of(PyObject* self) {
  return self_of<StringListObject>(self);
}

Py_ssize_t sl_len(PyObject* self) {
  return static_cast<Py_ssize_t>(list_of(self).values.size());
}

int sl_bool(PyObject* self) {
  return !list_of(self).values.empty();
}

// A negative index counts from the end, once: with 3 texts, -1 becomes 2, while -4 becomes -1 and
// fails. The message gives the index as asked, -4, not the shifted one.
PyObject* sl_at(PyObject* self, std::int64_t idx) {
  const auto& v = list_of(self).values;
  const auto n = static_cast<std::int64_t>(v.size());
  const std::int64_t pos = idx < 0 ? idx + n : idx;
  if (pos < 0 || pos >= n) {
    const std::string t = "StringList index " + std::to_string(idx) + " out of range (len=" +
                          std::to_string(n) + ")";
    PyErr_SetString(PyExc_IndexError, t.c_str());
    return nullptr;
  }
  return text(v[static_cast<std::size_t>(pos)]);
}

PyObject* sl_subscript(PyObject* self, PyObject* key) {
  return guarded([&]() -> PyObject* {
    auto idx = arg<I64>("idx", key);
    if (!idx) return nullptr;
    return sl_at(self, *idx);
  });
}

// Used by PySequence_GetItem, which itself adds the length to a negative index when a type has
// `sq_length`. The slot table sets only `mp_length`, so `sl_at` gets the index unshifted; with
// `sq_length` it would be shifted twice, and -4 of 3 would read element 2.
PyObject* sl_item(PyObject* self, Py_ssize_t i) {
  return guarded([&]() -> PyObject* { return sl_at(self, i); });
}

PyObject* sl_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const auto& l = list_of(self);
    std::string t = "StringList(" + std::to_string(l.values.size()) + " rows, column=";
    error::append_quoted(t, l.column_name);
    t += ")";
    return text(t);
  });
}

PyObject* sl_iter(PyObject* self) {
  return guarded([&]() -> PyObject* {
    drain_deferred();
    return new_instance<StringListIterObject>(list_of(self).values);
  });
}

PyObject* sl_to_list(PyObject* self, PyObject*) {
  const auto& v = list_of(self).values;
  PyObject* out = PyList_New(0);
  if (!out) return nullptr;
  for (const auto& s : v) {
    PyObject* o = text(s);
    // PyList_Append takes its own reference, so `o` is released on success as well as on failure;
    // it is null when the text could not be made.
    if (!o || PyList_Append(out, o) != 0) {
      Py_XDECREF(o);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(o);
  }
  return out;
}

PyObject* sl_table(PyObject* self) {
  const auto& l = list_of(self);
  return arrow::string_list_slice_to_arrow_table(l.values, l.column_name);
}

PyObject* sl_to_arrow(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* { return sl_table(self); });
}

PyObject* sl_to_pandas(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    PyObject* t = sl_table(self);
    return t ? arrow::pyarrow_table_to_pandas(t) : nullptr;
  });
}

PyObject* sl_to_polars(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    PyObject* t = sl_table(self);
    return t ? arrow::pyarrow_table_to_polars(t) : nullptr;
  });
}

PyMethodDef kListMethods[] = {
    {"to_list", &sl_to_list, METH_NOARGS,
     "to_list($self)\n--\n\nReturn the wrapped values as a plain Python `list[str]`."},
    {"to_arrow", &sl_to_arrow, METH_NOARGS,
     "to_arrow($self)\n--\n\nReturn a `pyarrow.Table` with a single `column_name`-named string column."},
    {"to_pandas", &sl_to_pandas, METH_NOARGS,
     "to_pandas($self)\n--\n\nReturn a `pandas.DataFrame` with a single `column_name` column."},
    {"to_polars", &sl_to_polars, METH_NOARGS,
     "to_polars($self)\n--\n\nReturn a `polars.DataFrame` with a single `column_name` column."},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot kListSlots[] = {
    {Py_mp_length, reinterpret_cast<void*>(&sl_len)},
    {Py_mp_subscript, reinterpret_cast<void*>(&sl_subscript)},
    {Py_sq_item, reinterpret_cast<void*>(&sl_item)},
    {Py_nb_bool, reinterpret_cast<void*>(&sl_bool)},
    {Py_tp_iter, reinterpret_cast<void*>(&sl_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(&sl_repr)},
    {0, nullptr},
};

PyObject* it_self(PyObject* self) {
  auto& it = self_of<StringListIterObject>(self);
  if (!it.bound.check(kIterQualname) || !it.bound.shared_ok()) return nullptr;
  return Py_NewRef(self);
}

PyObject* it_next(PyObject* self) {
  auto& it = self_of<StringListIterObject>(self);
  // Off the owning thread this stops before the borrow flag is touched. After a successful take
  // the drop below has to be reached, or later steps report "Already borrowed".
  if (!it.bound.check(kIterQualname) || !it.bound.take_exclusive()) return nullptr;
  PyObject* out = nullptr;
  // Past the end `out` stays null with no exception set, which Python reads as StopIteration, and
  // again on later calls since `index` no longer moves.
  if (it.index < it.values.size()) out = text(it.values[static_cast<std::size_t>(it.index++)]);
  it.bound.drop_exclusive();
  return out;
}

const PyType_Slot kIterSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&it_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(&it_next)},
    {0, nullptr},
};

}  // namespace

// The members are destroyed after this body, so `values` can still be moved away when the last
// reference went on another thread.
StringListIterObject::~StringListIterObject() {
  release_bound(bound, kIterQualname, values);
}

const ClassRow& StringListObject::catalogue_row() {
  static const ClassRow row{
      .name = "StringList",
      .module = "quotarch",
      .doc = class_docs::doc("StringList"),
      .ctor = nullptr,
      .methods = kListMethods,
      .slots = kListSlots,
  };
  return row;
}

const ClassRow& StringListIterObject::catalogue_row() {
  static const ClassRow row{
      .name = "StringListIter",
      .module = "quotarch",
      .doc = class_docs::doc("StringListIter"),
      .ctor = nullptr,
      .slots = kIterSlots,
  };
  return row;
}

PyObject* strings_to_string_list(std::vector<std::string>&& values, std::string_view column_name) {
  return guarded([&]() -> PyObject* {
    return new_instance<StringListObject>(StringListObject{std::move(values), std::string(column_name)});
  });
}

}  // namespace quotarch::python
