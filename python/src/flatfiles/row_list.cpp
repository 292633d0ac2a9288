#include "flatfiles/row_list.h"

#include <string>
#include <string_view>

#include "arrow/frames.h"
#include "binder/binder.h"
#include "errors/exceptions.h"
#include "flatfiles/arrow.h"
#include "module/class_docs_generated.h"

namespace quotarch::python::flatfiles {
namespace {

const std::vector<FlatFileRow>& rows_of(PyObject* self) {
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

// The key objects of one call: the four fixed keys, and the field names by position, made
// again only when a row names a position differently from the row before.
class Keys {
 public:
  ~Keys() {
    for (PyObject* k : fixed_) Py_XDECREF(k);
    for (auto& f : fields_) Py_XDECREF(f.key);
  }
  bool init() {
    static constexpr const char* names[] = {"symbol", "expiration", "strike", "right"};
    for (int i = 0; i < 4; ++i) {
      fixed_[i] = PyUnicode_InternFromString(names[i]);
      if (!fixed_[i]) return false;
    }
    return true;
  }
  PyObject* fixed(int i) const { return fixed_[i]; }
  PyObject* field(std::size_t j, std::string_view name) {
    if (j >= fields_.size()) fields_.resize(j + 1);
    Field& f = fields_[j];
    if (!f.key || f.name != name) {
      PyObject* k = text(name);
      if (!k) return nullptr;
      Py_XSETREF(f.key, k);
      f.name = name;
    }
    return f.key;
  }

 private:
  struct Field {
    std::string_view name;
    PyObject* key = nullptr;
  };
  PyObject* fixed_[4] = {nullptr, nullptr, nullptr, nullptr};
  std::vector<Field> fields_;
};

PyObject* optional_int(const std::optional<std::int32_t>& v) {
  return v ? PyLong_FromLong(*v) : Py_NewRef(Py_None);
}

// Stores `value` (stolen) under `key`; false with the exception set.
bool put(PyObject* dict, PyObject* key, PyObject* value) {
  if (!value) return false;
  const int rc = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// One dict per row: symbol, expiration, strike, right, then the fields in order. Rows of one
// contract come together, so a symbol equal to the previous row's reuses its str.
PyObject* rl_to_list(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto& rows = rows_of(self);
    Keys keys;
    if (!keys.init()) return nullptr;
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(rows.size()));
    if (!out) return nullptr;
    PyObject* symbol = nullptr;
    const std::string* symbol_of = nullptr;
    auto fail = [&]() -> PyObject* {
      Py_XDECREF(symbol);
      Py_DECREF(out);
      return nullptr;
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const FlatFileRow& row = rows[i];
      PyObject* d = PyDict_New();
      if (!d) return fail();
      PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), d);
      if (!symbol || *symbol_of != row.symbol) {
        PyObject* s = text(row.symbol);
        if (!s) return fail();
        Py_XSETREF(symbol, s);
        symbol_of = &row.symbol;
      }
      if (!put(d, keys.fixed(0), Py_NewRef(symbol)) || !put(d, keys.fixed(1), optional_int(row.expiration)) ||
          !put(d, keys.fixed(2), optional_int(row.strike))) {
        return fail();
      }
      const char r = row.right.value_or('\0');
      if (!put(d, keys.fixed(3), row.right ? text(std::string_view(&r, 1)) : Py_NewRef(Py_None))) return fail();
      for (std::size_t j = 0; j < row.field_count(); ++j) {
        PyObject* key = keys.field(j, row.field_name(j));
        if (!key) return fail();
        PyObject* v = row.field_is_price(j) ? PyFloat_FromDouble(row.values[j].d)
                                            : PyLong_FromLong(row.values[j].i);
        if (!put(d, key, v)) return fail();
      }
    }
    Py_XDECREF(symbol);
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

PyObject* make_row_list(std::vector<FlatFileRow>&& rows) {
  return guarded([&]() -> PyObject* {
    return new_instance<FlatFileRowListObject>(FlatFileRowListObject{std::move(rows)});
  });
}

PyObject* rows_to_pyarrow_table(std::span<const FlatFileRow> rows) {
  return guarded([&]() -> PyObject* {
    auto batch = quotarch::flatfiles::arrow::rows_to_arrow(rows);
    if (!batch) return raise(std::move(batch).error());
    return arrow::record_batch_to_pyarrow_table(std::move(*batch));
  });
}

}  // namespace quotarch::python::flatfiles
