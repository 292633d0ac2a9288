/*
 * Gives Python two ways out of a finished set of decoded rows. rl_to_list builds the dictionaries
 * itself, walking the rows run by run, where a run is a stretch of rows of one contract. The other
 * three conversions go through rows_to_pyarrow_table, which makes an Arrow batch and wraps it as a
 * table; pandas and polars then start from that table. The list object only holds the rows:
 * make_row_list moves them in, and the methods here read them by const reference.
 */
#include "flatfiles/row_list.h"

#include <string>
#include <string_view>
#include <vector>

#include "arrow/frames.h"
#include "binder/binder.h"
#include "errors/exceptions.h"
#include "flatfiles/arrow.h"
#include "module/class_docs_generated.h"

namespace quotarch::python::flatfiles {
namespace {

const FlatFileRows& rows_of(PyObject* self) {
  return self_of<FlatFileRowListObject>(self).rows;
}

PyObject* text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

Py_ssize_t rl_len(PyObject* self) {
  return static_cast<Py_ssize_t>(rows_of(self).size());
}

int rl_bool(PyObject* self) {
  return !rows_of(self).empty();
}

PyObject* rl_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const std::string t = "FlatFileRowList(" + std::to_string(rows_of(self).size()) + " rows)";
    return text(t);
  });
}

// Returns a new reference in both cases, so the caller can own the result without asking which it
// got.
PyObject* optional_int(const std::optional<std::int32_t>& v) {
  return v ? PyLong_FromLong(*v) : Py_NewRef(Py_None);
}

// Stores `value` (stolen) under `key`; false with the exception set.
bool put(PyObject* dict, PyObject* key, PyObject* value) {
  // A null value means its creation failed, so callers can pass the result of a constructor
  // straight in. PyDict_SetItem takes its own reference, hence the release on success and failure
  // alike.
  if (!value) return false;
  const int rc = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// Owned references, dropped together.
struct Refs {
  std::vector<PyObject*> items;
  ~Refs() {
    for (PyObject* o : items) Py_XDECREF(o);
  }
  // Takes `o` (may be null: false, the exception set).
  bool add(PyObject* o) {
    if (!o) return false;
    items.push_back(o);
    return true;
  }
};

// One dict per row: symbol, expiration, strike, right, then the fields in order. The keys, and
// a contract's four values, are made once and shared by the rows that have them.
PyObject* rl_to_list(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const FlatFileRows& rows = rows_of(self);
    Refs keys;
    for (const char* k : {"symbol", "expiration", "strike", "right"}) {
      if (!keys.add(PyUnicode_InternFromString(k))) return nullptr;
    }
    const std::size_t m = rows.field_count();
    for (std::size_t j = 0; j < m; ++j) {
      if (!keys.add(text(rows.layout().names[j]))) return nullptr;
    }
    // The list starts with one null slot per row, each filled by index below. Dropping it
    // half-filled is allowed, which is what fail relies on.
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(rows.size()));
    if (!out) return nullptr;
    auto fail = [&]() -> PyObject* {
      Py_DECREF(out);
      return nullptr;
    };
    for (std::size_t k = 0; k < rows.runs(); ++k) {
      const auto& c = rows.contract(k);
      // The zero only gives r a value when right is absent; None is stored in that case.
      const char r = c.right.value_or('\0');
      Refs contract;
      if (!contract.add(text(c.symbol)) || !contract.add(optional_int(c.expiration)) ||
          !contract.add(optional_int(c.strike)) ||
          !contract.add(c.right ? text(std::string_view(&r, 1)) : Py_NewRef(Py_None))) {
        return fail();
      }
      // Run k ends where run k + 1 begins, so run_begin must also accept k + 1 == runs(). With
      // runs beginning at 0 and 3 in 5 rows, run 0 covers rows 0 to 2 and run 1 rows 3 and 4.
      const std::size_t end = rows.run_begin(k + 1);
      for (std::size_t i = rows.run_begin(k); i < end; ++i) {
        PyObject* d = PyDict_New();
        if (!d) return fail();
        // PyList_SET_ITEM steals d, so the list owns the dictionary before it is filled, and a
        // later failure frees it together with out.
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), d);
        for (std::size_t f = 0; f < 4; ++f) {
          if (!put(d, keys.items[f], Py_NewRef(contract.items[f]))) return fail();
        }
        const std::int32_t* row = rows.row_values(i);
        for (std::size_t j = 0; j < m; ++j) {
          PyObject* v = rows.is_price(j) ? PyFloat_FromDouble(rows.price(row, j))
                                         : PyLong_FromLong(rows.raw(row, j));
          // The first four keys are the contract's, so field 0 is stored under items[4]. A null v
          // is caught by put.
          if (!put(d, keys.items[4 + j], v)) return fail();
        }
      }
    }
    return out;
  });
}

PyObject* rl_to_arrow(PyObject* self, PyObject*) {
  return rows_to_pyarrow_table(rows_of(self));
}

PyObject* rl_to_pandas(PyObject* self, PyObject*) {
  PyObject* t = rows_to_pyarrow_table(rows_of(self));
  return t ? arrow::pyarrow_table_to_pandas(t) : nullptr;
}

PyObject* rl_to_polars(PyObject* self, PyObject*) {
  PyObject* t = rows_to_pyarrow_table(rows_of(self));
  return t ? arrow::pyarrow_table_to_polars(t) : nullptr;
}

PyMethodDef kMethods[] = {
    {"to_arrow", &rl_to_arrow, METH_NOARGS,
     "to_arrow($self)\n--\n\n"
     "Return the rows as a `pyarrow.Table`: `symbol`, `expiration`, `strike`, `right`, then one "
     "column per value field of the first row (Int32, or Float64 for prices). The columns pass "
     "to pyarrow without a further copy."},
    {"to_pandas", &rl_to_pandas, METH_NOARGS,
     "to_pandas($self)\n--\n\n"
     "Return the rows as a `pandas.DataFrame`, through the table of `to_arrow()`. Needs pandas "
     "(`pip install quotarch[pandas]`)."},
    {"to_polars", &rl_to_polars, METH_NOARGS,
     "to_polars($self)\n--\n\n"
     "Return the rows as a `polars.DataFrame`, through the table of `to_arrow()`. Needs polars "
     "(`pip install quotarch[polars]`)."},
    {"to_list", &rl_to_list, METH_NOARGS,
     "to_list($self)\n--\n\n"
     "Return the rows as a `list` of `dict`, one per row, keys in column order: `symbol`, "
     "`expiration`, `strike` (the stored integer), `right` (None for stock rows), then the "
     "value fields. Every object is built afresh; for large days the Arrow path is the fast one."},
    {nullptr, nullptr, 0, nullptr},
};

// bool() asks nb_bool before the length. No item or iterator slot is set, so the object has a
// length but cannot be indexed.
const PyType_Slot kSlots[] = {
    {Py_mp_length, reinterpret_cast<void*>(&rl_len)},
    {Py_nb_bool, reinterpret_cast<void*>(&rl_bool)},
    {Py_tp_repr, reinterpret_cast<void*>(&rl_repr)},
    {0, nullptr},
};

}  // namespace

const ClassRow& FlatFileRowListObject::catalogue_row() {
  static const ClassRow row{
      .name = "FlatFileRowList",
      .module = "quotarch",
      .doc = class_docs::doc("FlatFileRowList"),
      .ctor = nullptr,
      .methods = kMethods,
      .slots = kSlots,
  };
  return row;
}

PyObject* make_row_list(FlatFileRows&& rows) {
  return guarded([&]() -> PyObject* {
    // The rows are taken by move, so the caller's object is left moved-from and its contents must
    // not be relied on again.
    return new_instance<FlatFileRowListObject>(FlatFileRowListObject{std::move(rows)});
  });
}

PyObject* rows_to_pyarrow_table(const FlatFileRows& rows) {
  return guarded([&]() -> PyObject* {
    auto batch = quotarch::flatfiles::arrow::rows_to_arrow(rows);
    if (!batch) return raise(std::move(batch).error());
    return arrow::record_batch_to_pyarrow_table(std::move(*batch));
  });
}

}  // namespace quotarch::python::flatfiles
